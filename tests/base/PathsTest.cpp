#include "core/base/Paths.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::readFile;
using test::writeFile;

TEST(PathsTest, EveryLocationIsBuiltFromTheHomeFolder) {
    const auto l = Paths::locations("/Users/ana");
    EXPECT_EQ(l.home, "/Users/ana");
    EXPECT_EQ(l.waContainer, "/Users/ana/Library/Group Containers/group.net.whatsapp.WhatsApp.shared");
    EXPECT_EQ(l.chatDB, "/Users/ana/Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite");
    EXPECT_EQ(l.mediaRoot, "/Users/ana/Library/Group Containers/group.net.whatsapp.WhatsApp.shared/Message");
    EXPECT_EQ(l.support, "/Users/ana/Library/Application Support/Quorvel");
    EXPECT_EQ(l.legacySupport, "/Users/ana/Library/Application Support/Brennick");
    EXPECT_EQ(l.store, "/Users/ana/Library/Application Support/Quorvel/transcripts.json");
    EXPECT_EQ(l.storeDB, "/Users/ana/Library/Application Support/Quorvel/transcripts.sqlite");
    EXPECT_EQ(l.logURL, "/Users/ana/Library/Logs/Quorvel.log");
}

TEST(PathsTest, ProcessLocationsComeFromHomeAndNeverChange) {
    const fs::path home = std::getenv("HOME");
    EXPECT_EQ(Paths::home(), home);
    EXPECT_EQ(Paths::chatDB(), Paths::locations(home).chatDB);
    EXPECT_EQ(Paths::logURL(), Paths::locations(home).logURL);
    const fs::path* first = &Paths::storeDB();
    setenv("HOME", "/elsewhere", 1);
    EXPECT_EQ(&Paths::storeDB(), first);
    EXPECT_EQ(Paths::home(), home);
    setenv("HOME", home.c_str(), 1);
}

class MigrationTest : public ::testing::Test {
protected:
    std::string migrate() {
        testing::internal::CaptureStdout();
        Paths::migrateLegacySupportIfNeeded(legacy, support);
        return testing::internal::GetCapturedStdout();
    }

    TempDir dir;
    fs::path legacy = dir / "Application Support/Brennick";
    fs::path support = dir / "Application Support/Quorvel";
};

TEST_F(MigrationTest, OnlyLegacyFolderMovesIntoPlaceWithItsFiles) {
    writeFile(legacy / "transcripts.json", "{}");
    writeFile(legacy / "models/m.bin", "weights");
    const auto output = migrate();
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(readFile(support / "transcripts.json"), "{}");
    EXPECT_EQ(readFile(support / "models/m.bin"), "weights");
    EXPECT_NE(output.find("] migrated data folder from Brennick to Quorvel\n"), std::string::npos) << output;
    EXPECT_EQ(output.find('\n'), output.size() - 1) << "exactly one line";
}

TEST_F(MigrationTest, BothFoldersExistNothingMovesNothingLogged) {
    writeFile(legacy / "transcripts.json", "old");
    writeFile(support / "transcripts.json", "new");
    EXPECT_EQ(migrate(), "");
    EXPECT_EQ(readFile(legacy / "transcripts.json"), "old");
    EXPECT_EQ(readFile(support / "transcripts.json"), "new");
}

TEST_F(MigrationTest, AnythingAtTheDestinationBlocksTheMove) {
    writeFile(legacy / "transcripts.json", "old");
    fs::create_directories(support.parent_path());
    fs::create_symlink(dir / "nowhere", support);
    EXPECT_EQ(migrate(), "");
    EXPECT_TRUE(fs::exists(legacy / "transcripts.json"));
}

TEST_F(MigrationTest, NeitherFolderExistsNothingHappens) {
    EXPECT_EQ(migrate(), "");
    EXPECT_FALSE(fs::exists(support));
    EXPECT_FALSE(fs::exists(legacy));
}

TEST_F(MigrationTest, FailedMoveLogsOneLineAndLeavesTheSourceForTheNextLaunch) {
    writeFile(legacy / "transcripts.json", "old");
    support = dir / "not-a-folder/Quorvel";
    writeFile(dir / "not-a-folder", "a file where a folder should be");
    const auto output = migrate();
    EXPECT_NE(output.find("] legacy data migration failed: "), std::string::npos) << output;
    EXPECT_NE(output.find("Brennick"), std::string::npos) << output;
    EXPECT_EQ(output.find('\n'), output.size() - 1) << "exactly one line";
    EXPECT_EQ(readFile(legacy / "transcripts.json"), "old");

    fs::remove(dir / "not-a-folder");
    fs::create_directories(dir / "not-a-folder");
    migrate();
    EXPECT_EQ(readFile(support / "transcripts.json"), "old");
}

TEST_F(MigrationTest, TrailingSeparatorsStillNameTheFolders) {
    writeFile(legacy / "transcripts.json", "{}");
    testing::internal::CaptureStdout();
    Paths::migrateLegacySupportIfNeeded(legacy.string() + "/", support.string() + "/");
    const auto output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("migrated data folder from Brennick to Quorvel"), std::string::npos) << output;
    EXPECT_EQ(readFile(support / "transcripts.json"), "{}");
}

}  // namespace
}  // namespace quorvel
