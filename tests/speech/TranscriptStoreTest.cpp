#include "core/chat/SqliteConnection.h"
#include "core/speech/TranscriptStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::TempDir;
using test::readFile;
using test::writeFile;

const auto referenceDate = sys_days{year{2001} / January / 1};

Transcript transcript(std::string text, std::optional<std::string> language = "en", std::optional<std::string> model = "openai_whisper-base") {
    return Transcript{std::move(text), std::move(language), 1.25, referenceDate + seconds(10), std::move(model)};
}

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
        logged = capture.text();
        return loaded;
    }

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
    EXPECT_TRUE(fs::exists(dbURL));
}

TEST_F(TranscriptStoreTest, SavesReplacesAndRemovesAcrossReopening) {
    {
        TranscriptStore store(dbURL, jsonURL);
        QCoro::waitFor(store.save("a", transcript("first")));
        QCoro::waitFor(store.save("a", transcript("second")));
        QCoro::waitFor(store.save("b", transcript("no optionals", std::nullopt, std::nullopt)));
        QCoro::waitFor(store.save("c", transcript("gone")));
        QCoro::waitFor(store.remove("c"));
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
    EXPECT_TRUE(row->isNull(1));
    EXPECT_TRUE(row->isNull(2));
}

TEST_F(TranscriptStoreTest, EmptyCacheMigratesTheLegacyFileOnce) {
    TranscriptStore::Transcripts legacy;
    for (int i = 0; i < 120; ++i) legacy.emplace("note-" + std::to_string(i), transcript("text " + std::to_string(i)));
    legacy["plain"] = transcript("no optionals", std::nullopt, std::nullopt);
    writeFile(jsonURL, legacyJson(legacy));

    TranscriptStore store(dbURL, jsonURL);
    EXPECT_EQ(loadCapturing(store), legacy);
    EXPECT_NE(logged.find("] migrated 121 cached transcripts from transcripts.json to transcripts.sqlite and removed legacy JSON\n"),
              std::string::npos) << logged;
    EXPECT_FALSE(fs::exists(jsonURL));

    TranscriptStore reopened(dbURL, jsonURL);
    EXPECT_EQ(loadCapturing(reopened), legacy);
    EXPECT_NE(logged.find("] loaded 121 cached transcripts\n"), std::string::npos) << logged;
}

TEST_F(TranscriptStoreTest, LegacyFileIsIgnoredOnceTheCacheHasRows) {
    {
        TranscriptStore store(dbURL, jsonURL);
        QCoro::waitFor(store.save("a", transcript("kept")));
    }
    writeFile(jsonURL, legacyJson({{"x", transcript("legacy")}}));
    TranscriptStore store(dbURL, jsonURL);
    EXPECT_EQ(loadCapturing(store), (TranscriptStore::Transcripts{{"a", transcript("kept")}}));
    EXPECT_TRUE(fs::exists(jsonURL));
}

TEST_F(TranscriptStoreTest, UndecodableLegacyFilesAreLeftAlone) {
    const std::string valid = R"({"text":"hi","seconds":1,"createdAt":"2024-05-01T09:30:00Z"})";
    const std::pair<const char*, std::string> cases[] = {
        {"date without a time-zone designator", R"({"a":)" + valid + R"(,"b":{"text":"x","seconds":1,"createdAt":"2024-05-01T09:30:00"}})"},
        {"date with fractional seconds", R"({"a":{"text":"x","seconds":1,"createdAt":"2024-05-01T09:30:00.5Z"}})"},
        {"impossible date", R"({"a":{"text":"x","seconds":1,"createdAt":"2024-02-30T09:30:00Z"}})"},
        {"missing text", R"({"a":{"seconds":1,"createdAt":"2024-05-01T09:30:00Z"}})"},
        {"seconds as text", R"({"a":{"text":"x","seconds":"1","createdAt":"2024-05-01T09:30:00Z"}})"},
        {"not JSON", "{\"a\": "},
        {"an array", "[]"},
        {"empty object", "{}"},
    };
    for (const auto& [name, json] : cases) {
        TempDir caseDir;
        const auto caseDb = caseDir / "transcripts.sqlite";
        const auto caseJson = caseDir / "transcripts.json";
        writeFile(caseJson, json);
        TranscriptStore store(caseDb, caseJson);
        EXPECT_TRUE(loadCapturing(store).empty()) << name;
        EXPECT_NE(logged.find("] loaded 0 cached transcripts\n"), std::string::npos) << name << ": " << logged;
        EXPECT_EQ(readFile(caseJson), json) << name;
    }
}

TEST_F(TranscriptStoreTest, LegacyDatesWithOffsetsAndNullOptionals) {
    writeFile(jsonURL, R"({"a":{"text":"hola","language":null,"seconds":2.5,"createdAt":"2024-05-01T11:30:00+02:00","model":null}})");
    TranscriptStore store(dbURL, jsonURL);
    const auto loaded = loadCapturing(store);
    ASSERT_EQ(loaded.size(), 1u);
    const auto& a = loaded.at("a");
    EXPECT_EQ(a.createdAt, sys_days{year{2024} / May / 1} + hours(9) + minutes(30));
    EXPECT_FALSE(a.language.has_value());
    EXPECT_FALSE(a.model.has_value());
    EXPECT_EQ(a.seconds, 2.5);
}

TEST_F(TranscriptStoreTest, PartialMigrationKeepsTheLegacyFile) {
    {
        TranscriptStore store(dbURL, jsonURL);
        QCoro::waitFor(store.load());
    }
    {
        auto db = SqliteConnection::open(dbURL, SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(db->execute("CREATE TRIGGER refuse BEFORE INSERT ON transcripts WHEN NEW.id LIKE 'bad%' "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
    writeFile(jsonURL, legacyJson({{"bad-1", transcript("x")}, {"bad-2", transcript("y")}, {"good", transcript("z")}}));
    TranscriptStore store(dbURL, jsonURL);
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
    ASSERT_TRUE(reader->execute("PRAGMA journal_mode = DELETE; BEGIN; SELECT count(*) FROM transcripts;"));
    writeFile(jsonURL, legacyJson({{"a", transcript("only in the legacy file")}}));
    TranscriptStore store(dbURL, jsonURL);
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
        ASSERT_TRUE(db->execute("CREATE TRIGGER refuse BEFORE DELETE ON transcripts BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
    QCoro::waitFor(store.remove("a"));
    const auto output = capture.text();
    EXPECT_NE(output.find("] transcripts.sqlite delete failed: refused\n"), std::string::npos) << output;
}

TEST_F(TranscriptStoreTest, DamagedCacheIsReportedAndTheLegacyTranscriptsStillServe) {
    writeFile(dbURL, std::string(4096, 'x'));
    writeFile(jsonURL, legacyJson({{"a", transcript("from legacy")}}));
    TranscriptStore store(dbURL, jsonURL);
    const auto loaded = loadCapturing(store);
    EXPECT_NE(logged.find("] cannot use transcripts.sqlite: file is not a database\n"), std::string::npos) << logged;
    EXPECT_EQ(loaded, (TranscriptStore::Transcripts{{"a", transcript("from legacy")}}));
    EXPECT_TRUE(fs::exists(jsonURL)) << "nothing was migrated, so the legacy file stays";
    QCoro::waitFor(store.save("b", transcript("not kept")));
}

TEST_F(TranscriptStoreTest, UnopenableCacheIsLogged) {
    fs::create_directories(dbURL);  // a folder where the file should be
    {
        TranscriptStore store(dbURL, jsonURL);
        QCoro::waitFor(store.save("a", transcript("lost")));
    }
    const auto output = capture.text();
    EXPECT_NE(output.find("] cannot open transcripts.sqlite: "), std::string::npos) << output;
}

// Runs only as the child of SavesThatReturnedSurviveAKill: saves until it is killed, reporting
// each save once it has returned.
TEST(TranscriptStoreChild, SavesUntilKilled) {
    const char* path = std::getenv("QUORVEL_STORE_CHILD_DB");
    if (path == nullptr) GTEST_SKIP() << "only run by SavesThatReturnedSurviveAKill";
    TranscriptStore store(path, fs::path(path).parent_path() / "transcripts.json");
    for (int i = 0;; ++i) {
        QCoro::waitFor(store.save("note-" + std::to_string(i), transcript(std::string(200, 'a' + i % 26))));
        std::printf("saved %d\n", i);
        std::fflush(stdout);
    }
}

TEST_F(TranscriptStoreTest, SavesThatReturnedSurviveAKill) {
    QProcess child;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUORVEL_STORE_CHILD_DB", QString::fromStdString(dbURL.string()));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=TranscriptStoreChild.SavesUntilKilled"});
    ASSERT_TRUE(child.waitForStarted());

    int lastSaved = -1;
    QByteArray pending;
    while (lastSaved < 300 && child.state() == QProcess::Running) {
        child.waitForReadyRead(10000);
        pending += child.readAllStandardOutput();
        for (qsizetype newline; (newline = pending.indexOf('\n')) >= 0; pending.remove(0, newline + 1)) {
            const auto line = pending.left(newline);
            if (line.startsWith("saved ")) lastSaved = line.mid(6).toInt();
        }
    }
    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    child.waitForFinished();
    ASSERT_GE(lastSaved, 300) << child.readAllStandardError().toStdString();

    TranscriptStore reopened(dbURL, jsonURL);
    const auto loaded = QCoro::waitFor(reopened.load());
    for (int i = 0; i <= lastSaved; ++i) EXPECT_EQ(loaded.count("note-" + std::to_string(i)), 1u) << i;
}

}  // namespace
}  // namespace quorvel
