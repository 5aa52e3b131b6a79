/*
 * Checks the folder locations derived from the home folder, and the move of a data folder from its
 * old name to its new one. Migration tests build both places in temporary folders, run the move
 * with standard output captured, and compare the log messages and the files left on each side. A
 * fixture puts the destination on another volume, where a rename cannot work and the data must be
 * copied before the source is removed. Tests that need such a volume, or a file that cannot be
 * deleted, skip themselves when the machine offers none.
 */
#include "core/base/Paths.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::readFile;
using test::writeFile;

TEST(PathsTest, EveryLocationIsBuiltFromTheHomeFolder) {
    // The paths are only put together; this home folder need not exist.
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
    // The address is kept, not just the value: the same address after HOME has changed shows that
    // the path was not built anew.
    const fs::path* first = &Paths::storeDB();
    setenv("HOME", "/elsewhere", 1);
    EXPECT_EQ(&Paths::storeDB(), first);
    EXPECT_EQ(Paths::home(), home);
    // HOME belongs to the whole process, so it is put back for the tests that follow. The copy in
    // home was taken before the change.
    setenv("HOME", home.c_str(), 1);
}

// The messages of the log lines in `output`, without their times.
std::vector<std::string> messagesOf(const std::string& output) {
    std::vector<std::string> messages;
    std::istringstream lines(output);
    // Each line must carry the bracketed time, since the cut is made right after the first "] ".
    for (std::string line; std::getline(lines, line);) messages.push_back(line.substr(line.find("] ") + 2));
    return messages;
}

std::string migrate(const fs::path& from, const fs::path& to) {
    // The log of a bare test executable goes to standard output, so capturing it around the call
    // collects the migration's messages.
    testing::internal::CaptureStdout();
    Paths::migrateLegacySupportIfNeeded(from, to);
    return testing::internal::GetCapturedStdout();
}

void writeLegacyFolder(const fs::path& legacy) {
    // One file at the top and one in a subfolder, so a move that misses nested content is noticed.
    writeFile(legacy / "transcripts.json", "old");
    writeFile(legacy / "models/m.bin", "weights");
}

void expectMovedIntoPlace(const fs::path& legacy, const fs::path& support) {
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(readFile(support / "transcripts.json"), "old");
    EXPECT_EQ(readFile(support / "models/m.bin"), "weights");
}

TEST(MigrationTest, TheLegacyFolderMovesOnlyIntoAnEmptyPlace) {
    enum class Destination { absent, folder, danglingLink };
    struct Case {
        const char* name;
        bool legacyExists;
        Destination destination;
        // The last component of a path ending in a separator is empty, but the message must still
        // name Brennick and Quorvel.
        const char* separator;  // appended to both paths
    };
    const Case cases[] = {
        {"only the legacy folder", true, Destination::absent, ""},
        {"paths that end in separators", true, Destination::absent, "/"},
        {"both folders", true, Destination::folder, ""},
        {"a dangling link where the folder would go", true, Destination::danglingLink, ""},
        {"neither folder", false, Destination::absent, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto legacy = dir / "Application Support/Brennick";
        const auto support = dir / "Application Support/Quorvel";
        if (c.legacyExists) writeLegacyFolder(legacy);
        if (c.destination == Destination::folder) writeFile(support / "transcripts.json", "new");
        if (c.destination == Destination::danglingLink) {
            fs::create_directories(support.parent_path());
            // The link's target does not exist, so a check that follows links would call the place
            // free although its name is taken.
            fs::create_symlink(dir / "nowhere", support);
        }
        const auto output = migrate(legacy.string() + c.separator, support.string() + c.separator);

        // Just the first two cases move anything. The others must stay silent and leave both sides
        // as they were.
        if (c.legacyExists && c.destination == Destination::absent) {
            EXPECT_EQ(messagesOf(output), (std::vector<std::string>{"migrated data folder from Brennick to Quorvel"}));
            expectMovedIntoPlace(legacy, support);
            continue;
        }
        EXPECT_EQ(output, "");
        // A missing file is expected to read as an empty string, which covers the case without a
        // legacy folder.
        EXPECT_EQ(readFile(legacy / "transcripts.json"), c.legacyExists ? "old" : "");
        EXPECT_EQ(readFile(support / "transcripts.json"), c.destination == Destination::folder ? "new" : "");
        // symlink_status looks at the link itself; following it would report the dangling one as
        // absent.
        EXPECT_EQ(fs::exists(fs::symlink_status(support)), c.destination != Destination::absent);
    }
}

TEST(MigrationTest, FailedMoveLogsOneLineAndLeavesTheSourceForTheNextLaunch) {
    TempDir dir;
    const auto legacy = dir / "Application Support/Brennick";
    writeFile(legacy / "transcripts.json", "old");
    // The parent of the destination is an ordinary file, so the folder cannot be created there.
    const auto support = dir / "not-a-folder/Quorvel";
    writeFile(dir / "not-a-folder", "a file where a folder should be");
    const auto output = migrate(legacy, support);
    EXPECT_NE(output.find("] legacy data migration failed: "), std::string::npos) << output;
    EXPECT_NE(output.find("Brennick"), std::string::npos) << output;
    // The first line break is also the last character, which proves a single line.
    EXPECT_EQ(output.find('\n'), output.size() - 1) << "exactly one line";
    EXPECT_EQ(readFile(legacy / "transcripts.json"), "old");

    fs::remove(dir / "not-a-folder");
    fs::create_directories(dir / "not-a-folder");
    // Stands for the next launch: with the obstacle gone, the same call succeeds because the
    // failed one left the source whole.
    migrate(legacy, support);
    EXPECT_EQ(readFile(support / "transcripts.json"), "old");
}

// Clears the immutable flag it set, so that the temporary folder can be removed again.
class ImmutableFile {
public:
    // set becomes true only if the file was opened and the flag accepted. It stays false where the
    // file system or missing privileges refuse the flag, and the destructor then leaves the flags
    // alone.
    explicit ImmutableFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY)) { set = fd_ >= 0 && setFlag(true); }
    ~ImmutableFile() {
        if (set) setFlag(false);
        if (fd_ >= 0) ::close(fd_);
    }
    bool set = false;

private:
    bool setFlag(bool on) {
        int flags = 0;
        // Reads the present flags first, so that only the immutable bit changes and the others are
        // written back as found.
        if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    int fd_;
};

// The legacy folder in the temporary folder, the new one on the shared-memory volume, so that the
// move has to copy.
class CrossVolumeMigrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/dev/shm/quorvel-test-XXXXXX";
        // mkdtemp writes the real name over the X characters in place, so pattern holds the new
        // folder's path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
        // Stored before the volumes are compared, so TearDown also removes the folder when the
        // test is skipped below.
        otherVolume = pattern;
        struct stat here {}, there {};
        // Equal device numbers mean one volume, where a plain rename would succeed and the copy
        // would go untested.
        if (::stat(dir.path().c_str(), &here) != 0 || ::stat(pattern.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
            GTEST_SKIP() << "/dev/shm is not a second volume";
        }
        support = otherVolume / "Quorvel";
        writeLegacyFolder(legacy);
    }
    void TearDown() override {
        // With an error code the removal reports failure without throwing out of TearDown.
        std::error_code ignored;
        if (!otherVolume.empty()) fs::remove_all(otherVolume, ignored);
    }

    TempDir dir;
    fs::path legacy = dir / "Application Support/Brennick";
    fs::path otherVolume;
    fs::path support;
};

TEST_F(CrossVolumeMigrationTest, CopiesEverythingThenRemovesTheSource) {
    EXPECT_EQ(messagesOf(migrate(legacy, support)), (std::vector<std::string>{"migrated data folder from Brennick to Quorvel"}));
    expectMovedIntoPlace(legacy, support);
    // A count of one leaves room for the Quorvel folder alone, so a temporary copy under another
    // name would show.
    EXPECT_EQ(std::distance(fs::directory_iterator(otherVolume), fs::directory_iterator()), 1) << "no copy left beside it";
}

TEST_F(CrossVolumeMigrationTest, ACopyThatFailsLeavesOnlyTheSource) {
    ASSERT_EQ(::mkfifo((legacy / "models/pipe").c_str(), 0600), 0);  // not a file a copy can take
    const auto messages = messagesOf(migrate(legacy, support));
    ASSERT_EQ(messages.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(messages[0].rfind("legacy data migration failed: \u201CBrennick\u201D", 0), 0u) << messages[0];
    EXPECT_TRUE(fs::is_empty(otherVolume)) << "neither the folder nor a partial copy";
    EXPECT_EQ(readFile(legacy / "transcripts.json"), "old");
    EXPECT_EQ(readFile(legacy / "models/m.bin"), "weights");
}

TEST_F(CrossVolumeMigrationTest, ASourceThatCannotBeRemovedCompletelyStillCountsAsMigrated) {
    // An immutable file can be read but not unlinked, so the copy completes and the removal fails.
    // The flag is cleared when the test body ends, before the folders are cleaned up.
    const ImmutableFile stuck(legacy / "models/m.bin");
    if (!stuck.set) GTEST_SKIP() << "files cannot be made immutable here";
    const auto messages = messagesOf(migrate(legacy, support));
    // Success is logged first and the incomplete removal second; m.bin then exists on both sides.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "migrated data folder from Brennick to Quorvel");
    EXPECT_EQ(messages[1].rfind("the old data folder Brennick was copied in full but could not be removed completely: ", 0), 0u)
        << messages[1];
    EXPECT_EQ(readFile(support / "transcripts.json"), "old");
    EXPECT_EQ(readFile(support / "models/m.bin"), "weights");
    EXPECT_EQ(readFile(legacy / "models/m.bin"), "weights");
}

}  // namespace
}  // namespace quorvel
