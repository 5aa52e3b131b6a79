/*
 * Checks the mode that describes each database note in seven sample wordings, parses the text back
 * and counts how often the note finds itself. Wording and number formatting are tested by direct
 * calls. The counts are tested by running the executable on stores built in temporary homes. Test
 * and child must agree on Berlin time, because descriptions carry local times. A store is filled
 * in a block of its own, so its builder is gone before the child opens the database.
 */
#include "core/base/DecimalText.h"
#include "core/base/Paths.h"
#include "core/modes/ParseTestMode.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/ChatStoreBuilder.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <limits>
#include <regex>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using fixtures::ChatStoreBuilder;
using fixtures::FixtureChat;
using fixtures::FixtureMessage;
using test::TempDir;

// Holds standard output only; what the child writes to standard error is not kept.
struct Run {
    int exitCode;
    std::string output;
};

// HOME leads the child to the store under test, and TZ makes it read the dates as berlin() wrote
// them. Both are set for the child alone.
Run runParseTestIn(const fs::path& home) {
    QProcess process;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home.string()));
    environment.insert("TZ", "Europe/Berlin");
    process.setProcessEnvironment(environment);
    process.start(QUORVEL_EXECUTABLE, {"--parsetest"});
    process.waitForFinished(120000);
    return {process.exitCode(), process.readAllStandardOutput().toStdString()};
}

// Asks the program's own path rules for the given home, so the store is built where the child will
// look, without changing HOME in this process.
fs::path containerOf(const fs::path& home) { return Paths::locations(home).waContainer; }

// A local time in Berlin, as the child process sees it.
system_clock::time_point berlin(int y, int m, int d, int hh, int mm) {
    // The wall time is first taken as if it were UTC, and the offset is subtracted at the end:
    // 10:30 on 10 August becomes 08:30 UTC.
    const auto utc = sys_days{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}} + hours(hh) + minutes(mm);
    // Berlin is UTC+1 in winter and UTC+2 from the last Sunday of March to the last Sunday of October.
    const bool summer = m > 3 && m < 10;
    // April to September count as summer and all other months as winter, so callers must avoid the
    // days of March and October that have summer time. 10 March, used below, is still winter.
    return utc - hours(summer ? 2 : 1);
}

// No test here writes the media file, and the notes are counted all the same: the mode works on
// descriptions, not on sound.
FixtureMessage voiceNote(std::string id, bool fromMe, system_clock::time_point date, double duration) {
    FixtureMessage message;
    message.stanzaId = std::move(id);
    message.fromMe = fromMe;
    message.date = date;
    message.duration = duration;
    message.mediaPath = "Media/a.opus";
    return message;
}

TEST(ParseTestModeTest, DescriptionsAreBuiltInTheSampleWording) {
    // describeNote() writes local time, so this process needs the same zone as berlin().
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    VoiceNote received;
    received.date = berlin(2025, 8, 10, 10, 30);
    received.duration = 65.2;
    VoiceNote sent = received;
    sent.fromMe = true;
    sent.date = berlin(2025, 8, 10, 21, 41);
    // 3725 = 3600 + 2 * 60 + 5, which covers hours, minutes and seconds at once. The 65.2 above
    // loses its fraction and reads 1 minute, 5 seconds.
    sent.duration = 3725;
    // The samples are picked by position, so their order matters: 0 is British English, 3 is
    // German and 4 is a reply in American English with a 12-hour clock, where 21:41 becomes 9:41
    // PM. The delivery status appears for sent notes only.
    const auto& samples = parseSamples();
    ASSERT_EQ(samples.size(), 7u);
    EXPECT_EQ(describeNote(samples[0], received), "\u200EVoice message, \u200EDuration: 1 minute, 5 seconds, 10 August at 10:30");
    EXPECT_EQ(describeNote(samples[0], sent),
              "\u200EYour voice message, \u200EDuration: 1 hour, 2 minutes, 5 seconds, 10 August at 21:41, \u200EDelivered");
    EXPECT_EQ(describeNote(samples[4], sent),
              "\u200EReplying to Ora Ti.\nYour voice message, \u200EDuration: 1 hour, 2 minutes, 5 seconds, August 10 at 9:41\u202FPM, "
              "\u200EDelivered");
    EXPECT_EQ(describeNote(samples[3], received), "\u200ESprachnachricht, \u200EDauer: 1 Minute, 5 Sekunden, 10. August um 10:30");
}

// Converting NaN, an infinity or a value out of range to an integer is undefined in C++, so these
// must be caught before the conversion. 1e19 is finite but above the 64-bit maximum of about
// 9.22e18.
TEST(ParseTestModeTest, DurationsNoWholeNumberHoldsAreDescribedAsNone) {
    VoiceNote note;
    note.date = berlin(2025, 8, 10, 10, 30);
    for (const double damaged : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), 1e19, -1e300}) {
        note.duration = damaged;
        EXPECT_NE(describeNote(parseSamples()[0], note).find(", \u200EDuration: 0 seconds, "), std::string::npos) << damaged;
    }
}

// The text has just enough digits to read back as the same double, no exponent, and ".0" after
// whole numbers. So 0.1 + 0.2 needs all 17 digits. The sign is kept for zero and infinity but
// dropped for NaN.
TEST(ParseTestModeTest, DurationsAreWrittenAsTheShortestPlainDecimal) {
    const std::pair<double, std::string> cases[] = {
        {42, "42.0"},
        {65.2, "65.2"},
        {1e5, "100000.0"},
        {1e22, "10000000000000000000000.0"},
        {1.5e-7, "0.00000015"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(shortestDecimal(value), text);
    EXPECT_EQ(shortestDecimal(1e300), "1" + std::string(300, '0') + ".0");
    const auto smallest = shortestDecimal(std::numeric_limits<double>::denorm_min());
    // The smallest double is about 4.94e-324, but the single digit 5 is enough to identify it, so
    // 323 zeros and a 5 follow the point.
    EXPECT_EQ(smallest, "0." + std::string(323, '0') + "5");
}

TEST(ParseTestModeTest, EmptyDatabaseReportsZeros) {
    TempDir home;
    { ChatStoreBuilder store(containerOf(home.path())); }
    // A store without notes is a valid result with status 0, unlike a missing store. The three
    // en_US lines are separate samples that share a locale.
    const auto run = runParseTestIn(home.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output,
              "en_GB: 0/0 matched correctly\nes_ES: 0/0 matched correctly\nfr_FR: 0/0 matched correctly\n"
              "de_DE: 0/0 matched correctly\nen_US: 0/0 matched correctly\nen_US: 0/0 matched correctly\n"
              "en_US: 0/0 matched correctly\ntotal ok=0 wrong/unmatched=0 unparsed=0\n");
}

TEST(ParseTestModeTest, MissingOrUnreadableDatabaseEndsWithStatusOne) {
    TempDir missing;
    const auto run = runParseTestIn(missing.path());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output.find("matched correctly"), std::string::npos);

    TempDir unreadable;
    {
        ChatStoreBuilder store(containerOf(unreadable.path()));
        // The file stays a valid database, so this reaches the failure of the query, where the
        // first half of the test has no database at all.
        store.execute("alter table ZWAMEDIAITEM rename column ZMEDIALOCALPATH to ZLOCALPATH");
    }
    const auto broken = runParseTestIn(unreadable.path());
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_NE(broken.output.find("cannot read voice notes: no such column: mi.ZMEDIALOCALPATH\n"), std::string::npos) << broken.output;
    EXPECT_EQ(broken.output.find("matched correctly"), std::string::npos) << broken.output;
}

TEST(ParseTestModeTest, DamagedDurationsMatchNothingAndArePrintedPlainly) {
    TempDir home;
    {
        ChatStoreBuilder store(containerOf(home.path()));
        store.addChat({"Ana", std::nullopt, {voiceNote("infinite", false, berlin(2026, 12, 1, 9, 5), std::numeric_limits<double>::infinity()),
                                             voiceNote("huge", true, berlin(2026, 12, 1, 9, 6), 1e300)}});
    }
    const auto run = runParseTestIn(home.path());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(" dur=inf\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" dur=1" + std::string(300, '0') + ".0\n"), std::string::npos) << run.output;
    // Two notes in seven wordings make 14 attempts. Both are described as 0 seconds, which parses
    // but does not fit the stored duration, so they count as unmatched and not as unparsed.
    EXPECT_NE(run.output.find("total ok=0 wrong/unmatched=14 unparsed=0\n"), std::string::npos) << run.output;
}

// The notes cover both directions, summer and winter, several years, times close to midnight and a
// duration below one second. Of the eight, only the second look-alike fails to find itself: the
// two are 40 seconds apart, and descriptions show whole minutes.
TEST(ParseTestModeTest, EveryDistinctNoteFindsItselfAndLookAlikesAreCounted) {
    TempDir home;
    {
        ChatStoreBuilder store(containerOf(home.path()));
        FixtureChat ana{"Ana", "4915112345678@s.whatsapp.net", {}};
        ana.messages = {
            voiceNote("a1", false, berlin(2026, 12, 1, 9, 5), 4.6),
            voiceNote("a2", true, berlin(2026, 12, 1, 21, 41), 65.2),
            voiceNote("a3", false, berlin(2026, 3, 10, 0, 7), 3725),
            voiceNote("a4", true, berlin(2025, 7, 14, 12, 30), 42),
            voiceNote("a5", false, berlin(2024, 1, 2, 23, 59), 0.4),
        };
        store.addChat(ana);
        FixtureChat group{"Family \u2068Group\u2069", std::nullopt, {}};
        group.messages = {
            voiceNote("g1", false, berlin(2026, 11, 20, 18, 0), 12),
            // Two notes that look the same in every wording: the second always meets the first.
            voiceNote("same-1", false, berlin(2026, 11, 21, 8, 15), 9),
            voiceNote("same-2", false, berlin(2026, 11, 21, 8, 15) + seconds(40), 9),
        };
        store.addChat(group);
    }
    const auto run = runParseTestIn(home.path());
    EXPECT_EQ(run.exitCode, 0) << run.output;

    const std::regex sampleLine(R"((\w+): (\d+)/(\d+) matched correctly)");
    int samples = 0;
    int problemLines = 0;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, sampleLine)) {
            ++samples;
            EXPECT_EQ(m[2], "7") << line;
            EXPECT_EQ(m[3], "8") << line;
        } else if (line.rfind("  wrong match: ", 0) == 0) {
            ++problemLines;
        }
    }
    EXPECT_EQ(samples, 7);
    // Each sample prints its one wrong match; sample 6's description spans four lines, the others one.
    EXPECT_EQ(problemLines, 7);
    size_t durations = 0;
    // The whole output is searched, since a description may span lines. The numbers are the 9
    // seconds and day 21. Stepping on by one keeps the search from finding the same place again.
    for (size_t at = 0; (at = run.output.find(" numbers=[9, 21] dur=9.0\n", at)) != std::string::npos; ++at) ++durations;
    EXPECT_EQ(durations, 7u) << run.output;
    // Eight notes in seven wordings make 56 attempts: 49 correct and one wrong match for each
    // wording.
    EXPECT_NE(run.output.find("total ok=49 wrong/unmatched=7 unparsed=0\n"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace quorvel
