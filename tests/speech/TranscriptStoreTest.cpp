/*
 * Checks that transcripts saved to SQLite survive reopening, migration from a JSON file, failing
 * disks and killed processes. Tests open a store, wait for its coroutines and compare the loaded
 * map, the log text and the files left on disk. Faults come from triggers set through a second
 * connection, or from limits that a child process puts on itself. That child is this same test
 * program, started with a filter and environment variables. It reports each save on stdout, so the
 * parent knows which saves had returned before a kill.
 */
#include "core/chat/SqliteConnection.h"
#include "core/speech/TranscriptStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::TempDir;
using test::readFile;
using test::writeFile;

// The database stores creation times as seconds from this moment, so a transcript made below is
// stored as 10.0.
const auto referenceDate = sys_days{year{2001} / January / 1};

// The time and duration are fixed, so two calls with the same arguments compare equal and whole
// maps can be checked at once.
Transcript transcript(std::string text, std::optional<std::string> language = "en", std::optional<std::string> model = "openai_whisper-base") {
    return Transcript{std::move(text), std::move(language), 1.25, referenceDate + seconds(10), std::move(model)};
}

// Writes an object from id to transcript. A length above 1 means an entry already follows the
// opening brace, so a comma is due; an empty map gives "{}". Ids are inserted unescaped and must
// not contain quotes or backslashes.
std::string legacyJson(const TranscriptStore::Transcripts& entries) {
    std::string json = "{";
    for (const auto& [id, t] : entries) json += (json.size() > 1 ? "," : "") + std::string("\"") + id + "\":" + t.toJson();
    return json + "}";
}

class TranscriptStoreTest : public ::testing::Test {
protected:
    // The log so far includes what the store wrote from its own thread before load() was called.
    TranscriptStore::Transcripts loadCapturing(TranscriptStore& store) {
        auto loaded = QCoro::waitFor(store.load());
        // Read after load() has finished, so that the lines written by the load are included.
        logged = capture.text();
        return loaded;
    }

    // Declared first and so destroyed last, after the folder and paths.
    test::LogCapture capture;
    TempDir dir;
    fs::path support = dir / "Library/Application Support/Quorvel";
    fs::path dbURL = support / "transcripts.sqlite";
    fs::path jsonURL = support / "transcripts.json";
    std::string logged;
};

TEST_F(TranscriptStoreTest, FirstLaunchCreatesTheFolderAndAnEmptyCache) {
    TranscriptStore store(dbURL, jsonURL);
    EXPECT_TRUE(loadCapturing(store).empty());
    EXPECT_NE(logged.find("] loaded 0 cached transcripts\n"), std::string::npos) << logged;
    // The database file exists after a load that found nothing, so the store creates it without
    // waiting for a first save.
    EXPECT_TRUE(fs::exists(dbURL));
}

TEST_F(TranscriptStoreTest, SavesReplacesAndRemovesAcrossReopening) {
    {
        // The inner scope destroys this store before another opens the same file, so what is
        // loaded below must come from disk.
        TranscriptStore store(dbURL, jsonURL);
        QCoro::waitFor(store.save("a", transcript("first")));
        // Same id as the line above: the later text has to replace the earlier one, not add a row.
        QCoro::waitFor(store.save("a", transcript("second")));
        QCoro::waitFor(store.save("b", transcript("no optionals", std::nullopt, std::nullopt)));
        QCoro::waitFor(store.save("c", transcript("gone")));
        QCoro::waitFor(store.remove("c"));
        // Removing an id without a row must leave the others as they are.
        QCoro::waitFor(store.remove("never-saved"));
    }
    TranscriptStore reopened(dbURL, jsonURL);
    const auto loaded = loadCapturing(reopened);
    EXPECT_EQ(loaded, (TranscriptStore::Transcripts{{"a", transcript("second")}, {"b", transcript("no optionals", std::nullopt, std::nullopt)}}));
    EXPECT_NE(logged.find("] loaded 2 cached transcripts\n"), std::string::npos) << logged;

    auto db = SqliteConnection::open(dbURL, SQLITE_OPEN_READONLY);
    auto row = db->prepare("SELECT created_at, language, model FROM transcripts WHERE id = 'b'");
    ASSERT_EQ(row->step(), SQLITE_ROW);
    EXPECT_EQ(row->real(0), 10.0) << "seconds since 2001-01-01 00:00:00 UTC";
    // Absent optionals are stored as NULL, which keeps them apart from empty text when they are
    // read back.
    EXPECT_TRUE(row->isNull(1));
    EXPECT_TRUE(row->isNull(2));
}

TEST_F(TranscriptStoreTest, EmptyCacheMigratesTheLegacyFileOnce) {
    TranscriptStore::Transcripts legacy;
    // With the entry added below this makes 121, the number the log has to report.
    for (int i = 0; i < 120; ++i) legacy.emplace("note-" + std::to_string(i), transcript("text " + std::to_string(i)));
    legacy["plain"] = transcript("no optionals", std::nullopt, std::nullopt);
    writeFile(jsonURL, legacyJson(legacy));

    TranscriptStore store(dbURL, jsonURL);
    EXPECT_EQ(loadCapturing(store), legacy);
    EXPECT_NE(logged.find("] migrated 121 cached transcripts from transcripts.json to transcripts.sqlite and removed legacy JSON\n"),
              std::string::npos) << logged;
    // The legacy file goes once all its entries are in the database. The second store can
    // therefore serve them from SQLite alone.
    EXPECT_FALSE(fs::exists(jsonURL));

    TranscriptStore reopened(dbURL, jsonURL);
    EXPECT_EQ(loadCapturing(reopened), legacy);
    EXPECT_NE(logged.find("] loaded 121 cached transcripts\n"), std::string::npos) << logged;
}

TEST_F(TranscriptStoreTest, LegacyFileIsIgnoredOnceTheCacheHasRows) {
    {
        TranscriptStore store(dbURL, jsonURL);
        // One row is enough to make the cache count as in use, which rules out a migration.
        QCoro::waitFor(store.save("a", transcript("kept")));
    }
    writeFile(jsonURL, legacyJson({{"x", transcript("legacy")}}));
    TranscriptStore store(dbURL, jsonURL);
    EXPECT_EQ(loadCapturing(store), (TranscriptStore::Transcripts{{"a", transcript("kept")}}));
    // The ignored file is not deleted either, as its contents were not taken over.
    EXPECT_TRUE(fs::exists(jsonURL));
}

TEST_F(TranscriptStoreTest, UndecodableLegacyFilesAreLeftAlone) {
    const std::string valid = R"({"text":"hi","seconds":1,"createdAt":"2024-05-01T09:30:00Z"})";
    // The first case puts a good entry next to a bad one: a single unreadable entry makes the
    // whole file count as undecodable. The years 750 and 2300 are valid dates, but they lie
    // outside what a 64-bit count of nanoseconds from 1970 can hold, roughly 1677 to 2262.
    const std::pair<const char*, std::string> cases[] = {
        {"date without a time-zone designator", R"({"a":)" + valid + R"(,"b":{"text":"x","seconds":1,"createdAt":"2024-05-01T09:30:00"}})"},
        {"date with fractional seconds", R"({"a":{"text":"x","seconds":1,"createdAt":"2024-05-01T09:30:00.5Z"}})"},
        {"impossible date", R"({"a":{"text":"x","seconds":1,"createdAt":"2024-02-30T09:30:00Z"}})"},
        {"date before the clock's range", R"({"a":{"text":"x","seconds":1,"createdAt":"0750-05-01T09:30:00Z"}})"},
        {"date past the clock's range", R"({"a":{"text":"x","seconds":1,"createdAt":"2300-01-01T00:00:00+01:00"}})"},
        {"missing text", R"({"a":{"seconds":1,"createdAt":"2024-05-01T09:30:00Z"}})"},
        {"seconds as text", R"({"a":{"text":"x","seconds":"1","createdAt":"2024-05-01T09:30:00Z"}})"},
        {"not JSON", "{\"a\": "},
        {"an array", "[]"},
        {"empty object", "{}"},
    };
    for (const auto& [name, json] : cases) {
        // A new folder per case, so no case finds a database or legacy file left by the one
        // before.
        TempDir caseDir;
        const auto caseDb = caseDir / "transcripts.sqlite";
        const auto caseJson = caseDir / "transcripts.json";
        writeFile(caseJson, json);
        TranscriptStore store(caseDb, caseJson);
        EXPECT_TRUE(loadCapturing(store).empty()) << name;
        EXPECT_NE(logged.find("] loaded 0 cached transcripts\n"), std::string::npos) << name << ": " << logged;
        // Compared byte for byte, because the file may be the sole copy of the user's transcripts.
        EXPECT_EQ(readFile(caseJson), json) << name;
    }
}

TEST_F(TranscriptStoreTest, LegacyDatesWithOffsetsAndNullOptionals) {
    writeFile(jsonURL, R"({"a":{"text":"hola","language":null,"seconds":2.5,"createdAt":"2024-05-01T11:30:00+02:00","model":null}})");
    TranscriptStore store(dbURL, jsonURL);
    const auto loaded = loadCapturing(store);
    ASSERT_EQ(loaded.size(), 1u);
    const auto& a = loaded.at("a");
    // 11:30 at two hours ahead of UTC is 09:30 UTC. An explicit null in the JSON reads as an
    // absent value.
    EXPECT_EQ(a.createdAt, sys_days{year{2024} / May / 1} + hours(9) + minutes(30));
    EXPECT_FALSE(a.language.has_value());
    EXPECT_FALSE(a.model.has_value());
    EXPECT_EQ(a.seconds, 2.5);
}

TEST_F(TranscriptStoreTest, PartialMigrationKeepsTheLegacyFile) {
    {
        TranscriptStore store(dbURL, jsonURL);
        // Loading once creates the table, which must exist before a trigger can be attached to it.
        QCoro::waitFor(store.load());
    }
    {
        auto db = SqliteConnection::open(dbURL, SQLITE_OPEN_READWRITE);
        // RAISE(ABORT) undoes the one insert and leaves the surrounding transaction open, so other
        // rows can still go in.
        ASSERT_TRUE(db->execute("CREATE TRIGGER refuse BEFORE INSERT ON transcripts WHEN NEW.id LIKE 'bad%' "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
    writeFile(jsonURL, legacyJson({{"bad-1", transcript("x")}, {"bad-2", transcript("y")}, {"good", transcript("z")}}));
    TranscriptStore store(dbURL, jsonURL);
    // The load returns the row the database accepted. The two refused ones remain in the JSON
    // file, which is why it must not be removed.
    EXPECT_EQ(loadCapturing(store), (TranscriptStore::Transcripts{{"good", transcript("z")}}));
    EXPECT_NE(logged.find("] migrated 1/3 cached transcripts to transcripts.sqlite (kept transcripts.json)\n"), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("] transcripts.sqlite refused 2 of 3 transcripts: refused\n"), std::string::npos) << logged;
    EXPECT_TRUE(fs::exists(jsonURL));
}

TEST_F(TranscriptStoreTest, AMigrationThatCannotCommitKeepsTheLegacyFile) {
    {
        TranscriptStore store(dbURL, jsonURL);
        QCoro::waitFor(store.load());
    }
    // Another reader in the middle of a read, on a cache without the write-ahead log (the store
    // cannot switch it while the reader is there): the migration's commit waits in vain.
    auto reader = SqliteConnection::open(dbURL, SQLITE_OPEN_READWRITE);
    // The SELECT inside an open transaction keeps a shared lock. With a rollback journal a commit
    // needs the file exclusively, so it fails with "database is locked"; with a write-ahead log a
    // reader would not stand in its way.
    ASSERT_TRUE(reader->execute("PRAGMA journal_mode = DELETE; BEGIN; SELECT count(*) FROM transcripts;"));
    writeFile(jsonURL, legacyJson({{"a", transcript("only in the legacy file")}}));
    TranscriptStore store(dbURL, jsonURL);
    // Nothing reached the database, so the transcripts are served from the legacy file for this
    // session.
    EXPECT_EQ(loadCapturing(store), (TranscriptStore::Transcripts{{"a", transcript("only in the legacy file")}}));
    EXPECT_NE(logged.find("] transcripts.sqlite migration failed: database is locked\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("] migrated 0/1 cached transcripts to transcripts.sqlite (kept transcripts.json)\n"), std::string::npos)
        << logged;
    EXPECT_TRUE(fs::exists(jsonURL));
}

TEST_F(TranscriptStoreTest, AFailedDeleteSaysSo) {
    TranscriptStore store(dbURL, jsonURL);
    QCoro::waitFor(store.save("a", transcript("kept against the user's wish")));
    {
        auto db = SqliteConnection::open(dbURL, SQLITE_OPEN_READWRITE);
        // Set after the save, through a second connection. The store's own connection meets the
        // trigger at its next delete.
        ASSERT_TRUE(db->execute("CREATE TRIGGER refuse BEFORE DELETE ON transcripts BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
    QCoro::waitFor(store.remove("a"));
    const auto output = capture.text();
    // The log names the operation and passes on SQLite's message, here the text given to RAISE.
    EXPECT_NE(output.find("] transcripts.sqlite delete failed: refused\n"), std::string::npos) << output;
}

// A full disk lost 36 saves with nothing but log lines; the menu asks whether saves are failing.
TEST_F(TranscriptStoreTest, FailingSavesAreKnownUntilASaveSucceedsAgain) {
    TranscriptStore store(dbURL, jsonURL);
    QCoro::waitFor(store.save("a", transcript("kept")));
    EXPECT_FALSE(store.savesFailing());
    // This connection stays open through the test, so the fault can be removed again without
    // reopening the store.
    auto db = SqliteConnection::open(dbURL, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db->execute("CREATE TRIGGER full BEFORE INSERT ON transcripts BEGIN SELECT RAISE(ABORT, 'full'); END;"));
    QCoro::waitFor(store.save("b", transcript("lost")));
    EXPECT_TRUE(store.savesFailing());
    ASSERT_TRUE(db->execute("DROP TRIGGER full;"));
    QCoro::waitFor(store.save("c", transcript("kept again")));
    // One successful save clears the state, although "b" was lost and is not tried again here.
    EXPECT_FALSE(store.savesFailing());
}

TEST_F(TranscriptStoreTest, DamagedCacheIsReportedAndTheLegacyTranscriptsStillServe) {
    // A page of letters has no SQLite header. Opening a file does not read it, so the damage
    // appears once the store uses the database.
    writeFile(dbURL, std::string(4096, 'x'));
    writeFile(jsonURL, legacyJson({{"a", transcript("from legacy")}}));
    TranscriptStore store(dbURL, jsonURL);
    const auto loaded = loadCapturing(store);
    EXPECT_NE(logged.find("] cannot use transcripts.sqlite: file is not a database\n"), std::string::npos) << logged;
    EXPECT_EQ(loaded, (TranscriptStore::Transcripts{{"a", transcript("from legacy")}}));
    EXPECT_TRUE(fs::exists(jsonURL)) << "nothing was migrated, so the legacy file stays";
    QCoro::waitFor(store.save("b", transcript("not kept")));
    // A cache that cannot be used counts as failing saves too, not just one that refuses a row.
    EXPECT_TRUE(store.savesFailing());
}

TEST_F(TranscriptStoreTest, UnopenableCacheIsLogged) {
    fs::create_directories(dbURL);  // a folder where the file should be
    {
        // The scope ends the store before the log is read.
        TranscriptStore store(dbURL, jsonURL);
        QCoro::waitFor(store.save("a", transcript("lost")));
    }
    const auto output = capture.text();
    EXPECT_NE(output.find("] cannot open transcripts.sqlite: "), std::string::npos) << output;
}

// A disk that fails: a layer over SQLite's own files whose writes end in EIO once `writesLeft` have
// passed.
namespace failingDisk {

// Counts down over the writes to all files opened through this layer. A negative value means no
// limit, and at 0 further writes fail.
long writesLeft = -1;
sqlite3_vfs* base = nullptr;
// SQLite keeps the pointers to this and to the method table after registration, so both are static
// and outlive the connections.
sqlite3_vfs vfs;
sqlite3_io_methods methods;

// SQLite sees only the header, which must come first for the casts between the two types to hold.
// The real file object lies directly behind it in the same allocation, hence `this + 1`.
struct File {
    sqlite3_file header;
    sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
const sqlite3_io_methods* innerMethods(sqlite3_file* file) { return of(file)->inner()->pMethods; }

// Fails before anything reaches the real file, and sets errno as a failed system call would. With
// a budget of 40, forty writes pass, and the 41st and those after it fail.
int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    if (writesLeft == 0) {
        errno = EIO;
        return SQLITE_IOERR_WRITE;
    }
    if (writesLeft > 0) --writesLeft;
    return innerMethods(file)->xWrite(of(file)->inner(), data, amount, offset);
}

int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* wrapper = of(file);
    // SQLite calls xClose after a failed open if pMethods is set. The wrapper therefore gets its
    // methods only when the inner file has some to forward to.
    wrapper->header.pMethods = nullptr;
    const int status = base->xOpen(base, name, wrapper->inner(), flags, outFlags);
    if (wrapper->inner()->pMethods != nullptr) wrapper->header.pMethods = &methods;
    return status;
}

void install(long writes) {
    writesLeft = writes;
    base = sqlite3_vfs_find(nullptr);
    // Starts as a copy of the default layer, so deleting, locating and checking files still go
    // straight to it; opening is the one call replaced.
    vfs = *base;
    vfs.zName = "failing-disk";
    // SQLite allocates this many bytes per file, so the size must cover the wrapper and the real
    // file object behind it.
    vfs.szOsFile = int(sizeof(File)) + base->szOsFile;
    vfs.xOpen = open;
    methods = {};
    // Version 3 tells SQLite that the shared-memory and fetch methods exist. Without the
    // shared-memory ones the write-ahead log would not work as it does on the plain layer.
    methods.iVersion = 3;
    methods.xClose = [](sqlite3_file* f) { return innerMethods(f)->xClose(of(f)->inner()); };
    methods.xRead = [](sqlite3_file* f, void* d, int n, sqlite3_int64 o) { return innerMethods(f)->xRead(of(f)->inner(), d, n, o); };
    methods.xWrite = write;
    methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return innerMethods(f)->xTruncate(of(f)->inner(), n); };
    methods.xSync = [](sqlite3_file* f, int flags) { return innerMethods(f)->xSync(of(f)->inner(), flags); };
    methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return innerMethods(f)->xFileSize(of(f)->inner(), n); };
    methods.xLock = [](sqlite3_file* f, int l) { return innerMethods(f)->xLock(of(f)->inner(), l); };
    methods.xUnlock = [](sqlite3_file* f, int l) { return innerMethods(f)->xUnlock(of(f)->inner(), l); };
    methods.xCheckReservedLock = [](sqlite3_file* f, int* r) { return innerMethods(f)->xCheckReservedLock(of(f)->inner(), r); };
    methods.xFileControl = [](sqlite3_file* f, int op, void* a) { return innerMethods(f)->xFileControl(of(f)->inner(), op, a); };
    methods.xSectorSize = [](sqlite3_file* f) { return innerMethods(f)->xSectorSize(of(f)->inner()); };
    methods.xDeviceCharacteristics = [](sqlite3_file* f) { return innerMethods(f)->xDeviceCharacteristics(of(f)->inner()); };
    methods.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** p) {
        return innerMethods(f)->xShmMap(of(f)->inner(), page, size, extend, p);
    };
    methods.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) { return innerMethods(f)->xShmLock(of(f)->inner(), offset, n, flags); };
    methods.xShmBarrier = [](sqlite3_file* f) { innerMethods(f)->xShmBarrier(of(f)->inner()); };
    methods.xShmUnmap = [](sqlite3_file* f, int remove) { return innerMethods(f)->xShmUnmap(of(f)->inner(), remove); };
    methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return innerMethods(f)->xFetch(of(f)->inner(), o, n, p); };
    methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return innerMethods(f)->xUnfetch(of(f)->inner(), o, p); };
    // The 1 makes this the default layer, so the store uses it without naming it. It has to happen
    // before the store opens its database.
    sqlite3_vfs_register(&vfs, 1);
}

}  // namespace failingDisk

// Runs only as the child of the tests below: saves `QUORVEL_STORE_CHILD_COUNT` transcripts (or until
// it is killed), reporting each save once it has returned. It can write under a file-size limit, on
// a disk whose writes fail, and without root's power to write to read-only files.
TEST(TranscriptStoreChild, Saves) {
    // In a normal run of the whole suite this variable is unset, and the test skips itself instead
    // of saving without end.
    const char* path = std::getenv("QUORVEL_STORE_CHILD_DB");
    if (path == nullptr) GTEST_SKIP() << "only run by the tests that start it";
    const auto setting = [](const char* name, long fallback) {
        const char* value = std::getenv(name);
        return value ? std::atol(value) : fallback;
    };
    if (const long limit = setting("QUORVEL_STORE_CHILD_FILE_LIMIT", 0); limit > 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // writes past the limit then fail with EFBIG
        // Sets the hard limit as well as the soft one. It holds for the whole process and so also
        // for the store's thread.
        const rlimit size{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &size), 0);
    }
    if (const long writes = setting("QUORVEL_STORE_CHILD_WRITES_BEFORE_EIO", -1); writes >= 0) failingDisk::install(writes);
    if (setting("QUORVEL_STORE_CHILD_UNPRIVILEGED", 0) != 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        // Reads the present sets first, so that clearing the effective one leaves the others
        // unchanged. Version 3 of this interface spreads the capabilities over two structures.
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        data[0].effective = data[1].effective = 0;
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    }
    const std::string prefix = std::getenv("QUORVEL_STORE_CHILD_PREFIX") ? std::getenv("QUORVEL_STORE_CHILD_PREFIX") : "note-";
    const long count = setting("QUORVEL_STORE_CHILD_COUNT", -1);
    // Created after the faults are in place. Capabilities belong to a thread and are inherited by
    // those it starts, so a store thread started earlier would keep root's power.
    TranscriptStore store(path, fs::path(path).parent_path() / "transcripts.json");
    // A negative count, the default, means to go on until the parent kills the process.
    for (long i = 0; count < 0 || i < count; ++i) {
        // Each text is 2000 copies of one letter, so 60 saves need at least 120000 bytes, more
        // than the tests with little room allow.
        QCoro::waitFor(store.save(prefix + std::to_string(i), transcript(std::string(2000, char('a' + i % 26)))));
        // Printed once the save has returned, whether or not it succeeded; failures are found in
        // the log.
        std::printf("saved %ld\n", i);
        // Stdout is a pipe here and would be buffered in blocks. Without the flush a kill could
        // lose reports of saves that had returned.
        std::fflush(stdout);
    }
}

// Runs the saving test in a process of its own and follows its reports. Killing it or limiting its
// resources leaves the parent unharmed, and the destructor makes sure that no child outlives its
// test.
class StoreChild {
public:
    explicit StoreChild(const std::map<QString, QString>& settings) {
        auto environment = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : settings) environment.insert(name, value);
        process_.setProcessEnvironment(environment);
        // Starts this same executable again, with a filter that selects the one test meant for the
        // child.
        process_.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=TranscriptStoreChild.Saves"});
    }
    ~StoreChild() { kill(); }

    // Reads until the child has reported `saves` saves or has ended; the last save it reported.
    int waitForSaves(int saves) {
        // Reports count from 0: three saves are reached when the last number read is 2.
        while (lastSaved_ + 1 < saves) {
            // The state is taken before reading, so a child found ended still gets one last read
            // for output it left behind.
            const bool running = process_.state() != QProcess::NotRunning;
            if (running) process_.waitForReadyRead(10000);
            read();
            if (!running) break;
        }
        return lastSaved_;
    }
    void kill() {
        // A process that has ended has no id, and kill(0) would hit this test's own group.
        if (process_.state() == QProcess::NotRunning || process_.processId() <= 0) return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
        // Waits until the process is really gone, so the database is not opened while the child
        // still has it.
        process_.waitForFinished(10000);
    }
    // Everything it wrote, once it has ended.
    std::string output() {
        process_.waitForFinished(60000);
        read();
        return output_ + process_.readAllStandardError().toStdString();
    }

private:
    void read() {
        // A read can end in the middle of a line. The rest stays here until its newline arrives,
        // so "saved 1" is not taken for the start of "saved 12".
        pending_ += process_.readAllStandardOutput();
        for (qsizetype newline; (newline = pending_.indexOf('\n')) >= 0; pending_.remove(0, newline + 1)) {
            const auto line = pending_.left(newline);
            output_ += line.toStdString() + "\n";
            // The number begins after the six characters of "saved ".
            if (line.startsWith("saved ")) lastSaved_ = line.mid(6).toInt();
        }
    }

    QProcess process_;
    QByteArray pending_;
    std::string output_;
    // Before a first report there is no last save; -1 makes the sum in waitForSaves() 0.
    int lastSaved_ = -1;
};

// Returns "ok" for a sound database and otherwise text that says what is wrong, so the caller
// needs one comparison.
std::string integrity(const fs::path& db) {
    auto connection = SqliteConnection::open(db, SQLITE_OPEN_READONLY);
    if (!connection) return "cannot open";
    auto check = connection->prepare("PRAGMA integrity_check");
    return check && check->step() == SQLITE_ROW ? check->text(0) : connection->errorMessage();
}

// Kills land at different points of a save: after the first to the fifth save of each round.
TEST_F(TranscriptStoreTest, SavesThatReturnedSurviveTwoHundredKills) {
    std::vector<int> lastSaved;
    for (int round = 0; round < 200; ++round) {
        // The prefix differs per round, so rows from earlier rounds are not overwritten and stay
        // to be checked at the end.
        StoreChild child({{"QUORVEL_STORE_CHILD_DB", QString::fromStdString(dbURL.string())},
                          {"QUORVEL_STORE_CHILD_PREFIX", QString("round-%1-").arg(round)}});
        // Round 7 waits for 1 + 2 saves, so the last number must be at least 2. It can be higher,
        // since the child goes on saving while the parent reads.
        lastSaved.push_back(child.waitForSaves(1 + round % 5));
        child.kill();
        ASSERT_GE(lastSaved.back(), round % 5) << "round " << round << ": " << child.output();
    }
    EXPECT_EQ(integrity(dbURL), "ok");
    TranscriptStore reopened(dbURL, jsonURL);
    const auto loaded = QCoro::waitFor(reopened.load());
    for (int round = 0; round < 200; ++round) {
        // Checks the reported saves alone. A kill may come between a save and its report, so
        // further rows may exist and are no error.
        for (int i = 0; i <= lastSaved[round]; ++i) {
            EXPECT_EQ(loaded.count("round-" + std::to_string(round) + "-" + std::to_string(i)), 1u) << round << " " << i;
        }
    }
}

// A small file system of its own (root only), unmounted at the end.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& folder) : folder_(folder) {
        // An ordinary user may not mount; that is recorded here, and the caller decides what to
        // do.
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") == 0;
    }
    ~SmallDisk() {
        // Detaching works even while files on the disk are still open, so a failed test does not
        // leave the mount behind.
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path folder_;
    bool mounted_ = false;
};

// A full disk, a failing disk and a file the process may not write: saves fail and say why, the
// cache stays sound and keeps what it had, and saving works again once the fault is gone.
TEST_F(TranscriptStoreTest, WriteFaultsLeaveTheCacheSound) {
    struct Case {
        const char* name;
        std::map<QString, QString> settings;
        bool readOnly;
        bool fullDisk;
        const char* reason;
    };
    const Case cases[] = {
        {"file-size limit", {{"QUORVEL_STORE_CHILD_FILE_LIMIT", "65536"}}, false, false, "disk I/O error"},
        {"full disk", {}, false, true, "database or disk is full"},
        {"writes failing with EIO", {{"QUORVEL_STORE_CHILD_WRITES_BEFORE_EIO", "40"}}, false, false, "disk I/O error"},
        {"read-only file", {{"QUORVEL_STORE_CHILD_UNPRIVILEGED", "1"}}, true, false, "attempt to write a readonly database"},
    };
    bool fullDiskSkipped = false;
    for (const auto& c : cases) {
        TempDir caseDir;
        // Declared after the folder, so it is unmounted before the folder beneath it is removed.
        std::optional<SmallDisk> disk;
        if (c.fullDisk && !disk.emplace(caseDir.path()).mounted()) {
            // The other cases still run; the test reports itself as skipped at the very end.
            fullDiskSkipped = true;  // mounting needs root
            continue;
        }
        const auto db = caseDir / "transcripts.sqlite";
        const auto json = caseDir / "transcripts.json";
        const auto filler = caseDir / "filler";
        {
            TranscriptStore store(db, json);
            // One good row from before the fault, written by a store that is closed again before
            // the child starts.
            QCoro::waitFor(store.save("kept", transcript("kept")));
        }
        // The disk keeps room for a few saves only.
        if (c.fullDisk) writeFile(filler, std::string(150 * 1024, 'x'));
        // Root may write to a read-only file regardless, which is why the child in this case also
        // gives up its capabilities.
        if (c.readOnly) fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        auto settings = c.settings;
        settings["QUORVEL_STORE_CHILD_DB"] = QString::fromStdString(db.string());
        settings["QUORVEL_STORE_CHILD_COUNT"] = "60";
        StoreChild child(settings);
        // The child must get through all 60 saves, failed ones included: a fault may neither stop
        // it nor make a save hang.
        EXPECT_EQ(child.waitForSaves(60), 59) << c.name << ": " << child.output();
        const auto output = child.output();
        EXPECT_NE(output.find("] transcripts.sqlite save failed: " + std::string(c.reason) + "\n"), std::string::npos)
            << c.name << ": " << output;

        // Ends the fault before the cache is checked. For cases without a filler, removing it does
        // nothing.
        fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
        fs::remove(filler);
        EXPECT_EQ(integrity(db), "ok") << c.name;
        TranscriptStore reopened(db, json);
        // A new save has to work on the same file without any repair, next to the row from before
        // the fault.
        QCoro::waitFor(reopened.save("after", transcript("after")));
        const auto loaded = QCoro::waitFor(reopened.load());
        EXPECT_EQ(loaded.count("kept"), 1u) << c.name;
        EXPECT_EQ(loaded.count("after"), 1u) << c.name;
    }
    if (fullDiskSkipped) GTEST_SKIP() << "a full disk needs a small file system of its own, and mounting one needs root";
}

}  // namespace
}  // namespace quorvel
