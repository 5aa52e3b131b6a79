/*
 * Checks the benchmark mode at three levels: its arguments against a table, the run in process
 * with a scripted engine, and the built executable as a child process. For the in-process tests
 * the fixture writes a fresh chat store, and bench() runs the mode and returns its status with its
 * printed lines. Notes come from that store and recognised text from the engine, so a test scripts
 * the engine or damages the store before it calls bench().
 */
#include "core/base/Paths.h"
#include "core/chat/SqliteConnection.h"
#include "core/modes/BenchMode.h"
#include "tests/support/Await.h"
#include "tests/support/ScriptedEngine.h"
#include "tools/fixtures/ChatStoreBuilder.h"
#include "tools/fixtures/WavFile.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <sstream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using fixtures::ChatStoreBuilder;
using fixtures::FixtureChat;
using fixtures::FixtureMessage;
using test::ScriptedEngine;

// The count falls back to 8 when it is absent or does not read in full as a 64-bit integer: "5.0"
// and " 5" fall back, while "+5" gives 5. 9223372036854775807 is kept, and one more falls back to
// 8. A negative count is the one value that is rejected. A blank model means no model but still
// takes its place, so " " followed by "3" gives a count of 3.
TEST(BenchArgumentsTest, ModelAndCountFollowTheFlag) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::optional<std::string> model;
        std::int64_t count;
        bool rejected;
    };
    const Case cases[] = {
        {{"quorvel", "--bench"}, std::nullopt, 8, false},
        {{"quorvel", "--bench", ""}, std::nullopt, 8, false},
        {{"quorvel", "--bench", " ", "3"}, std::nullopt, 3, false},
        {{"quorvel", "--bench", "base", "3"}, "base", 3, false},
        {{"quorvel", "--bench", "base", "abc"}, "base", 8, false},
        {{"quorvel", "--bench", "base", ""}, "base", 8, false},
        {{"quorvel", "--bench", "base", "+5"}, "base", 5, false},
        {{"quorvel", "--bench", "base", " 5"}, "base", 8, false},
        {{"quorvel", "--bench", "base", "5.0"}, "base", 8, false},
        {{"quorvel", "--bench", "base", "9223372036854775807"}, "base", INT64_MAX, false},
        {{"quorvel", "--bench", "base", "9223372036854775808"}, "base", 8, false},
        {{"quorvel", "--bench", "base", "0"}, "base", 0, false},
        {{"quorvel", "--bench", "base", "-3"}, "base", 8, true},
        {{"quorvel", "x", "y", "--bench", "large-v3-v20240930_turbo", "2", "ignored"}, "large-v3-v20240930_turbo", 2, false},
    };
    for (const auto& c : cases) {
        const auto parsed = BenchArguments::parse(c.arguments);
        const std::string label = std::string(c.arguments.back());
        EXPECT_EQ(parsed.model, c.model) << label;
        EXPECT_EQ(parsed.error.has_value(), c.rejected) << label;
        // A rejected row has no meaningful count, so the 8 written in it is not compared.
        if (!c.rejected) {
            EXPECT_EQ(parsed.count, c.count) << label;
        }
    }
}

// Dates count back from now, so a smaller minutesAgo makes a newer note and sets its place in the
// newest-first output. A null media path stands for a note that was never downloaded.
FixtureMessage note(const std::string& id, int minutesAgo, std::optional<double> duration, std::optional<std::string> media) {
    FixtureMessage message;
    message.stanzaId = id;
    message.date = system_clock::now() - minutes(minutesAgo);
    message.duration = duration;
    message.mediaPath = std::move(media);
    return message;
}

// A chat of the test program's own home: newest first, a damaged file, a note never downloaded and
// one too short to count.
class BenchModeTest : public ::testing::Test {
protected:
    // The container is deleted first because the tests share one home: rows left by an earlier
    // test, or the column that one of them renames, would otherwise carry over.
    void SetUp() override {
        fs::remove_all(Paths::waContainer());
        ChatStoreBuilder store(Paths::waContainer());
        // 16000 samples at 16 kHz make one second of sound, while the database claims other
        // lengths. The lengths expected in the output are those of the database, not of the files.
        const std::vector<float> second(16000, 0.05f);
        const auto wav = fixtures::wavFile(second, 16000, 1);
        for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
            store.writeMediaFile(name, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
        }
        // The file exists and its note is long enough, so the note is taken up and fails in
        // decoding. That gives an error line, where an unusable note gives no line.
        store.writeMediaFile("damaged.opus", "OggS but not really");
        FixtureChat chat{"Ana", std::nullopt, {}};
        chat.messages = {
            note("newest", 1, 4.0, "a.wav"),       note("short", 2, 2.9, "b.wav"),
            note("missing", 3, 30.0, std::nullopt), note("damaged", 4, 12.0, "damaged.opus"),
            note("older", 5, 61.4, "b.wav"),        note("oldest", 6, 7.0, "c.wav"),
            // What a damaged database may hold: never transcribed, never printed.
            note("endless", 7, std::numeric_limits<double>::infinity(), "a.wav"),
            note("vast", 8, 1e300, "a.wav"),        note("escaping", 9, 5.0, "../../secret.wav"),
        };
        store.addChat(chat);
    }

    // Capture starts before the run and is collected once await() has returned, so the lines are
    // complete.
    std::pair<int, std::vector<std::string>> bench(BenchArguments arguments) {
        testing::internal::CaptureStdout();
        const int status = test::await(runBenchmark(std::move(arguments), engine));
        std::vector<std::string> lines;
        std::istringstream out(testing::internal::GetCapturedStdout());
        for (std::string line; std::getline(out, line);) {
            if (line.rfind("[20", 0) != 0) lines.push_back(line);  // log lines are not the mode's output
        }
        return {status, lines};
    }

    // Each test gets a new fixture object and so a new engine, with nothing scripted or counted by
    // an earlier test. The test keeps its own share to look at the engine after the run.
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
};

// Of the nine notes four get a line, in the order newest, damaged, older, oldest, and the fifth
// line is the total. The damaged note does not stop those after it.
TEST_F(BenchModeTest, TranscribesTheNewestUsableNotesAndTotalsThem) {
    // Both results belong to one note: their texts are trimmed and joined by one space, and the
    // language is "es" although the second result names none.
    engine->pipeline->results = {{"  Hola  ", "es", {}}, {"amigos", "", {}}};
    const auto [status, lines] = bench(BenchArguments{"base", 8, std::nullopt});
    EXPECT_EQ(status, 0);
    ASSERT_EQ(lines.size(), 5u);
    // The audio length is padded to five characters, so 4 has four spaces before it and 61 has
    // three. The optional space leaves room for a processing time with one or two digits before
    // the point.
    const std::regex noteLine(R"(( {4}4| {3}61| {4}7)s audio   ?\d+\.\d\ds  \[es\]  Hola amigos)");
    EXPECT_TRUE(std::regex_match(lines[0], noteLine)) << lines[0];
    EXPECT_TRUE(lines[0].rfind("    4s audio  ", 0) == 0) << lines[0];
    EXPECT_EQ(lines[1].rfind("error: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" (note damaged)"), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[2].rfind("   61s audio  ", 0) == 0) << lines[2];
    EXPECT_TRUE(lines[3].rfind("    7s audio  ", 0) == 0) << lines[3];
    // 4.0 + 61.4 + 7.0 = 72.4, shown as 72. The 12 seconds of the damaged note are left out; with
    // them it would be 84.
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(total: 72s of audio in \d+\.\ds \(\d+x real time\))"))) << lines[4];
}

TEST_F(BenchModeTest, CountLimitsTheNotesAndLanguageAndTextAreShownAsSpecified) {
    engine->pipeline->results = {{std::string(200, 'x'), "", {}}};
    const auto [status, lines] = bench(BenchArguments{"base", 1, std::nullopt});
    EXPECT_EQ(status, 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("  [?]  " + std::string(160, 'x')), std::string::npos) << lines[0];
    // The 5 covers "[?]" and the two spaces after it, so exactly 160 of the 200 characters follow.
    EXPECT_EQ(lines[0].size(), lines[0].find("[?]") + 5 + 160) << "cut to 160 characters";
    EXPECT_EQ(lines[1].rfind("total: 4s of audio in ", 0), 0u) << lines[1];
}

// A count of 0 is valid, unlike a negative one. With no audio the speed must come out as 0x and
// not as the result of a division by zero.
TEST_F(BenchModeTest, NoUsableNoteGivesOnlyAZeroTotal) {
    const auto [status, lines] = bench(BenchArguments{"base", 0, std::nullopt});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"total: 0s of audio in 0.0s (0x real time)"}));
}

// Just the description of the error is printed, without its domain or code, and no total follows.
TEST_F(BenchModeTest, FailedLoadEndsWithStatusOne) {
    engine->pipelineError = Error{"engine", 5, "The model could not be downloaded."};
    const auto [status, lines] = bench(BenchArguments{"base", 8, std::nullopt});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"load failed: The model could not be downloaded."}));
}

TEST_F(BenchModeTest, UnreadableNotesEndWithStatusOneBeforeTheModelIsTouched) {
    auto db = SqliteConnection::open(Paths::chatDB(), SQLITE_OPEN_READWRITE);
    // Renaming a column leaves a valid database that still opens, so the failure comes from the
    // query for the notes and its message names the column.
    ASSERT_TRUE(db && db->execute("alter table ZWAMEDIAITEM rename column ZMEDIALOCALPATH to ZLOCALPATH"));
    const auto [status, lines] = bench(BenchArguments{"base", 8, std::nullopt});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"cannot read voice notes: no such column: mi.ZMEDIALOCALPATH"}));
    EXPECT_EQ(engine->downloads, 0);
    EXPECT_TRUE(engine->sources.empty());
}

// The child gets a home without a chat store. Neither that nor a negative count may end in a
// total, which would look like a finished run.
TEST(BenchModeProcessTest, MissingDatabaseAndNegativeCountEndWithStatusOne) {
    const auto home = fs::path(std::getenv("HOME")) / "empty-home";
    fs::create_directories(home);
    for (const QStringList& arguments : {QStringList{"--bench"}, QStringList{"--bench", "base", "-2"}}) {
        QProcess process;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString(home.string()));
        process.setProcessEnvironment(environment);
        process.start(QUORVEL_EXECUTABLE, arguments);
        ASSERT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 1) << arguments.join(' ').toStdString();
        EXPECT_EQ(process.readAllStandardOutput().toStdString().find("total"), std::string::npos);
    }
}

}  // namespace
}  // namespace quorvel
