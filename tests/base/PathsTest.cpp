/*
 * Covers where the program keeps its data and how older data gets there. The first tests compare
 * the computed locations for a given home and base folders; the rest create old folder layouts,
 * run a migration and check the files along with the log messages. Migration has two entry points:
 * one moves a single legacy folder, the other takes a whole set of locations and also moves the
 * log, the data folder and the speech models. Throughout, an occupied destination is left alone
 * and a failed move keeps its source. The cross-volume tests force a copy in place of a rename.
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

TEST(PathsTest, WhatsAppsFoldersComeFromTheHomeAndOursFromTheBaseFolders) {
    // The base folders are data, state and cache in that order, with distinct names so that a
    // mixed-up one shows.
    const auto l = Paths::locations("/home/ana", {"/data", "/state", "/cache"});
    EXPECT_EQ(l.home, "/home/ana");
    EXPECT_EQ(l.waContainer, "/home/ana/Library/Group Containers/group.net.whatsapp.WhatsApp.shared");
    EXPECT_EQ(l.chatDB, "/home/ana/Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite");
    EXPECT_EQ(l.mediaRoot, "/home/ana/Library/Group Containers/group.net.whatsapp.WhatsApp.shared/Message");
    EXPECT_EQ(l.support, "/data/Quorvel");
    EXPECT_EQ(l.models, "/cache/Quorvel/models");
    EXPECT_EQ(l.store, "/data/Quorvel/transcripts.json");
    EXPECT_EQ(l.storeDB, "/data/Quorvel/transcripts.sqlite");
    EXPECT_EQ(l.logURL, "/state/Quorvel/Quorvel.log");
    EXPECT_EQ(l.legacySupport, "/home/ana/Library/Application Support/Brennick");
    EXPECT_EQ(l.librarySupport, "/home/ana/Library/Application Support/Quorvel");
    EXPECT_EQ(l.libraryLog, "/home/ana/Library/Logs/Quorvel.log");
}

TEST(PathsTest, BaseFoldersTakeAbsoluteSettingsAndElseTheirDefaults) {
    struct Case {
        const char* name;
        const char* value;  // of all three variables
        Paths::BaseFolders expected;
    };
    const Case cases[] = {
        {"unset", nullptr, {"/home/ana/.local/share", "/home/ana/.local/state", "/home/ana/.cache"}},
        {"empty", "", {"/home/ana/.local/share", "/home/ana/.local/state", "/home/ana/.cache"}},
        {"relative, which the base-folder rules ignore", "rel", {"/home/ana/.local/share", "/home/ana/.local/state", "/home/ana/.cache"}},
        {"absolute", "/x", {"/x", "/x", "/x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup gives the same value for whichever variable is asked. A null pointer cannot
        // become a std::string, so unset and empty both arrive as an empty string.
        const auto base = Paths::baseFolders("/home/ana", [&](const char*) { return std::string(c.value ? c.value : ""); });
        EXPECT_EQ(base.data, c.expected.data);
        EXPECT_EQ(base.state, c.expected.state);
        EXPECT_EQ(base.cache, c.expected.cache);
    }
    // Answers with the variable's own name as an absolute path, so each result reveals which
    // variable it was read from.
    const auto named = Paths::baseFolders("/h", [](const char* name) { return "/" + std::string(name); });
    EXPECT_EQ(named.data, "/XDG_DATA_HOME");
    EXPECT_EQ(named.state, "/XDG_STATE_HOME");
    EXPECT_EQ(named.cache, "/XDG_CACHE_HOME");
    // Given the home alone, the data folder is expected at its default place below it.
    EXPECT_EQ(Paths::locations("/h").support, "/h/.local/share/Quorvel");
}

TEST(PathsTest, ProcessLocationsComeFromHomeAndNeverChange) {
    const fs::path home = std::getenv("HOME");
    EXPECT_EQ(Paths::home(), home);
    EXPECT_EQ(Paths::chatDB(), Paths::locations(home).chatDB);
    EXPECT_EQ(Paths::logURL(), Paths::locations(home).logURL);
    EXPECT_EQ(Paths::models(), Paths::locations(home).models);
    // Comparing addresses shows that the same object is returned again, so a reference taken
    // earlier stays valid after HOME changes.
    const fs::path* first = &Paths::storeDB();
    setenv("HOME", "/elsewhere", 1);
    EXPECT_EQ(&Paths::storeDB(), first);
    EXPECT_EQ(Paths::home(), home);
    // Put back because other tests in this process read HOME as well.
    setenv("HOME", home.c_str(), 1);
}

// The messages of the log lines in `output`, without their times.
std::vector<std::string> messagesOf(const std::string& output) {
    std::vector<std::string> messages;
    std::istringstream lines(output);
    // Cuts after the first "] ", the end of the time stamp. The lines passed in have to carry one;
    // in a message of several lines the later ones would not.
    for (std::string line; std::getline(lines, line);) messages.push_back(line.substr(line.find("] ") + 2));
    return messages;
}

// Returns what the migration logged, which reaches standard output because a test executable
// outside a bundle has no log file. gtest allows one capture at a time, so a caller must not hold
// one of its own.
std::string migrate(const fs::path& from, const fs::path& to) {
    testing::internal::CaptureStdout();
    Paths::migrateLegacySupportIfNeeded(from, to);
    return testing::internal::GetCapturedStdout();
}

// Same capture around the full migration of log, data folder and models.
std::string migrate(const Paths::Locations& locations) {
    testing::internal::CaptureStdout();
    Paths::migrateLegacyFoldersIfNeeded(locations);
    return testing::internal::GetCapturedStdout();
}

// One file at the top and one in a subfolder, so that a move which misses nested content is
// noticed.
void writeLegacyFolder(const fs::path& legacy) {
    writeFile(legacy / "transcripts.json", "old");
    writeFile(legacy / "models/m.bin", "weights");
}

void expectMovedIntoPlace(const fs::path& legacy, const fs::path& support) {
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(readFile(support / "transcripts.json"), "old");
    EXPECT_EQ(readFile(support / "models/m.bin"), "weights");
}

TEST(MigrationTest, TheLegacyFolderMovesOnlyIntoAnEmptyPlace) {
    // A dangling link counts as an occupied place although there is nothing behind it.
    enum class Destination { absent, folder, danglingLink };
    struct Case {
        const char* name;
        bool legacyExists;
        Destination destination;
        // With a trailing separator a path's filename() is empty, yet the message still has to
        // name both folders.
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
            // exists() follows links and would report this place as free, so a check by that alone
            // would overlook the link.
            fs::create_symlink(dir / "nowhere", support);
        }
        const auto output = migrate(legacy.string() + c.separator, support.string() + c.separator);

        if (c.legacyExists && c.destination == Destination::absent) {
            EXPECT_EQ(messagesOf(output), (std::vector<std::string>{"migrated data folder from Brennick to Quorvel"}));
            expectMovedIntoPlace(legacy, support);
            continue;
        }
        EXPECT_EQ(output, "");
        // readFile is expected to give an empty string for a file that is absent, which lets one
        // comparison cover the cases with and without it.
        EXPECT_EQ(readFile(legacy / "transcripts.json"), c.legacyExists ? "old" : "");
        EXPECT_EQ(readFile(support / "transcripts.json"), c.destination == Destination::folder ? "new" : "");
        // symlink_status looks at the link itself, so this also confirms that the dangling link
        // was left in place.
        EXPECT_EQ(fs::exists(fs::symlink_status(support)), c.destination != Destination::absent);
    }
}

TEST(MigrationTest, FailedMoveLogsOneLineAndLeavesTheSourceForTheNextLaunch) {
    TempDir dir;
    const auto legacy = dir / "Application Support/Brennick";
    writeFile(legacy / "transcripts.json", "old");
    const auto support = dir / "not-a-folder/Quorvel";
    // A plain file where the parent folder belongs makes it impossible to create the destination.
    writeFile(dir / "not-a-folder", "a file where a folder should be");
    const auto output = migrate(legacy, support);
    EXPECT_NE(output.find("] legacy data migration failed: "), std::string::npos) << output;
    EXPECT_NE(output.find("Brennick"), std::string::npos) << output;
    // The first newline is also the last character, hence a single line.
    EXPECT_EQ(output.find('\n'), output.size() - 1) << "exactly one line";
    EXPECT_EQ(readFile(legacy / "transcripts.json"), "old");

    // With the obstacle replaced by a real folder the same call succeeds, which shows that the
    // failed attempt left a source that can still be moved.
    fs::remove(dir / "not-a-folder");
    fs::create_directories(dir / "not-a-folder");
    migrate(legacy, support);
    EXPECT_EQ(readFile(support / "transcripts.json"), "old");
}

// An earlier version's home: the data folder with its models, and the log with its backup.
void writeLibraryHome(const Paths::Locations& l) {
    writeFile(l.librarySupport / "transcripts.sqlite", "cache");
    writeFile(l.librarySupport / "models/openai_whisper-base/ggml-base.bin", "weights");
    writeFile(l.libraryLog, "old lines");
    fs::path backup = l.libraryLog;
    // += extends the file name where / would add a component, giving "Quorvel.log.1". It changes
    // the path in place, which is why a copy is used.
    writeFile(backup += ".1", "older lines");
}

TEST(LibraryMigrationTest, EverythingMovesIntoTheBaseFoldersAndLibraryGoesAway) {
    TempDir home;
    const auto l = Paths::locations(home.path(), {home / "data", home / "state", home / "cache"});
    writeLibraryHome(l);
    // This folder also lies under Library, so Library itself remains; the test expects just its
    // Application Support and Logs folders to go.
    writeFile(l.waContainer / "ChatStorage.sqlite", "WhatsApp's");
    const auto messages = messagesOf(migrate(l));

    EXPECT_EQ(readFile(l.storeDB), "cache");
    EXPECT_EQ(readFile(l.models / "openai_whisper-base/ggml-base.bin"), "weights");
    // The models travel with the data folder first and then go on to the cache folder, so none may
    // stay at the halfway point.
    EXPECT_FALSE(fs::exists(l.support / "models"));
    EXPECT_EQ(readFile(l.logURL), "old lines");
    fs::path backup = l.logURL;
    EXPECT_EQ(readFile(backup += ".1"), "older lines");
    EXPECT_FALSE(fs::exists(home / "Library/Application Support"));
    EXPECT_FALSE(fs::exists(home / "Library/Logs"));
    EXPECT_EQ(readFile(l.chatDB), "WhatsApp's") << "WhatsApp's folders stay where they are";
    // The log, its backup, the data folder and the models account for one message each.
    ASSERT_EQ(messages.size(), 4u) << migrate(l);
    EXPECT_EQ(messages[0], "moved the log from " + l.libraryLog.string() + " to " + l.logURL.string());
    EXPECT_EQ(messages[2], "moved the data folder from " + l.librarySupport.string() + " to " + l.support.string());
    // The source named here lies in the new data folder, so the models have to move after it.
    EXPECT_EQ(messages[3], "moved the speech models from " + (l.support / "models").string() + " to " + l.models.string());

    const auto again = migrate(l);
    EXPECT_EQ(again, "") << "the move is done once";
}

TEST(LibraryMigrationTest, WithoutTheLibraryFolderTheEarlierReleasesFolderMoves) {
    TempDir home;
    const auto l = Paths::locations(home.path(), {home / "data", home / "state", home / "cache"});
    writeLegacyFolder(l.legacySupport);
    const auto messages = messagesOf(migrate(l));
    EXPECT_EQ(readFile(l.store), "old");
    EXPECT_EQ(readFile(l.models / "m.bin"), "weights");
    // Nothing else was stored under Library here, so the emptied parent folders have to disappear
    // all the way up.
    EXPECT_FALSE(fs::exists(home / "Library"));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "migrated data folder from Brennick to Quorvel");
}

TEST(LibraryMigrationTest, NothingIsOverwrittenAndAFailedMoveKeepsItsSourceAndSaysWhy) {
    TempDir home;
    // The cache base is a path that becomes a plain file below, so the models have nowhere to go,
    // whereas data and state are usable.
    const auto l = Paths::locations(home.path(), {home / "data", home / "state", home / "not-a-folder"});
    writeLibraryHome(l);
    // Occupies the new data folder, which blocks the move of the whole old one and not merely of
    // this file.
    writeFile(l.storeDB, "newer cache");
    writeFile(home / "not-a-folder", "a file where the cache folder should be");
    const auto messages = messagesOf(migrate(l));

    EXPECT_EQ(readFile(l.storeDB), "newer cache");
    EXPECT_EQ(readFile(l.librarySupport / "transcripts.sqlite"), "cache");
    EXPECT_EQ(readFile(l.librarySupport / "models/openai_whisper-base/ggml-base.bin"), "weights");
    // Two messages for the log and its backup, then the refusal. The models are not attempted
    // while their data folder has not moved.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2], "the data folder stays at " + l.librarySupport.string() + ": " + l.support.string() +
                               " exists already");

    // The data folder moves once the newer one is gone; its models cannot reach the cache folder.
    fs::remove_all(l.support);
    const auto second = messagesOf(migrate(l));
    // The log moved in the first run, so just the data folder's move and the models' failure are
    // left to report.
    ASSERT_EQ(second.size(), 2u);
    // rfind with position 0 tests for a prefix. The reason that follows the colon comes from the
    // system and is left out of the comparison.
    EXPECT_EQ(second[1].rfind("the speech models could not be moved from " + (l.support / "models").string() + " to " +
                                  l.models.string() + ": ",
                              0),
              0u)
        << second[1];
    EXPECT_NE(second[1].find("; it stays where it is and the move is tried again at the next launch"), std::string::npos);
    // The failed second step leaves the models in the new data folder, the place from which the
    // next launch tries again.
    EXPECT_EQ(readFile(l.support / "models/openai_whisper-base/ggml-base.bin"), "weights");
}

// Clears the immutable flag it set, so that the temporary folder can be removed again.
class ImmutableFile {
public:
    // Read access is enough for the flag calls. Setting the flag needs a privilege and a file
    // system that supports it; where either is absent, set stays false and the test can skip.
    explicit ImmutableFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY)) { set = fd_ >= 0 && setFlag(true); }
    ~ImmutableFile() {
        // Needs the open descriptor, so it comes before close. The object is local to the test
        // body, so this runs before the fixture's TempDir is destroyed.
        if (set) setFlag(false);
        if (fd_ >= 0) ::close(fd_);
    }
    bool set = false;

private:
    bool setFlag(bool on) {
        int flags = 0;
        // The current flags are read first so that one bit changes and the file's other flags are
        // kept.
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
        // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
        // Stored before the next check can skip, because gtest runs TearDown after a skip in SetUp
        // and the folder just made has to be removed then.
        otherVolume = pattern;
        struct stat here {}, there {};
        // Equal device numbers mean one volume, where a plain rename would succeed and the copying
        // under test would not happen.
        if (::stat(dir.path().c_str(), &here) != 0 || ::stat(pattern.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
            GTEST_SKIP() << "/dev/shm is not a second volume";
        }
        support = otherVolume / "Quorvel";
        writeLegacyFolder(legacy);
    }
    void TearDown() override {
        std::error_code ignored;
        // An empty path means that SetUp made no folder. The error_code overload keeps a failed
        // removal from throwing out of TearDown.
        if (!otherVolume.empty()) fs::remove_all(otherVolume, ignored);
    }

    // Has to come before legacy, whose initialiser uses it; members are initialised in the order
    // of their declaration.
    TempDir dir;
    fs::path legacy = dir / "Application Support/Brennick";
    fs::path otherVolume;
    fs::path support;
};

TEST_F(CrossVolumeMigrationTest, CopiesEverythingThenRemovesTheSource) {
    EXPECT_EQ(messagesOf(migrate(legacy, support)), (std::vector<std::string>{"migrated data folder from Brennick to Quorvel"}));
    expectMovedIntoPlace(legacy, support);
    // The distance to a default-constructed iterator counts the entries: the migrated folder has
    // to be the single one.
    EXPECT_EQ(std::distance(fs::directory_iterator(otherVolume), fs::directory_iterator()), 1) << "no copy left beside it";
}

TEST_F(CrossVolumeMigrationTest, ACopyThatFailsLeavesOnlyTheSource) {
    ASSERT_EQ(::mkfifo((legacy / "models/pipe").c_str(), 0600), 0);  // not a file a copy can take
    const auto messages = messagesOf(migrate(legacy, support));
    ASSERT_EQ(messages.size(), 1u);
    // Just the beginning is compared, up to the quoted folder name, since the rest depends on the
    // error.
    EXPECT_EQ(messages[0].rfind("legacy data migration failed: \u201CBrennick\u201D", 0), 0u) << messages[0];
    EXPECT_TRUE(fs::is_empty(otherVolume)) << "neither the folder nor a partial copy";
    EXPECT_EQ(readFile(legacy / "transcripts.json"), "old");
    EXPECT_EQ(readFile(legacy / "models/m.bin"), "weights");
}

TEST_F(CrossVolumeMigrationTest, ASourceThatCannotBeRemovedCompletelyStillCountsAsMigrated) {
    // An immutable file can be read but not deleted, even by root, so the copy succeeds and the
    // removal of the source fails.
    const ImmutableFile stuck(legacy / "models/m.bin");
    if (!stuck.set) GTEST_SKIP() << "files cannot be made immutable here";
    const auto messages = messagesOf(migrate(legacy, support));
    // The success is reported first and the leftover separately, because the new folder is already
    // complete at that point.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "migrated data folder from Brennick to Quorvel");
    EXPECT_EQ(messages[1].rfind("the old data folder Brennick was copied in full but could not be removed completely: ", 0), 0u)
        << messages[1];
    EXPECT_EQ(readFile(support / "transcripts.json"), "old");
    EXPECT_EQ(readFile(support / "models/m.bin"), "weights");
    // The stuck file now exists in both places, and the leftover does not undo the migration.
    EXPECT_EQ(readFile(legacy / "models/m.bin"), "weights");
}

}  // namespace
}  // namespace quorvel
