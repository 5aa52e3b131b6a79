/*
 * Checks how a voice bubble's accessibility text is tied to one stored voice note. Each test
 * writes a description, has `bubble` parse it inside a made-up window layout, and compares it with
 * notes built by `note` at Berlin times from `at`. `noteScore` rates one pair and gives nullopt
 * when the two cannot belong together, while `matchNote` and `findNote` pick the winner from a
 * list, leaving out the notes already taken. The expected scores are exact sums, so changing one
 * weight in the matcher breaks several tests at once. All tests share the process-wide ICU zone
 * and locale set up before the first of them.
 */
#include "core/overlay/NoteMatcher.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace quorvel {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Every date in this file is Berlin time, whatever the machine's zone.
class NoteMatcherTest : public ::testing::Test {
protected:
    // Runs once, before the first test. Both defaults matter: `at` builds its calendar from the
    // default zone, and the English month and weekday names in the descriptions need an English
    // locale.
    static void SetUpTestSuite() {
        // `adoptDefault` takes ownership of the new zone, so nothing here deletes it.
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Berlin"));
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_GB"), status);
    }

    // Turns a Berlin wall-clock time into a time point through an ICU calendar, which applies the
    // summer-time offset of that date.
    static TimePoint at(int year, int month, int day, int hour, int minute, int second = 0) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
        // A new calendar holds the current moment. Without clearing it, the current milliseconds
        // would stay in the result, since `set` covers nothing finer than seconds.
        calendar->clear();
        // ICU counts months from zero, so August goes in as 8 and is stored as 7.
        calendar->set(year, month - 1, day, hour, minute, second);
        return TimePoint(std::chrono::milliseconds(static_cast<std::int64_t>(calendar->getTime(status))));
    }

    // The id is what the tests use to tell which note won. Date, duration and side are the parts
    // that decide a match.
    static VoiceNote note(const std::string& id, TimePoint date, double duration, bool fromMe = false) {
        VoiceNote n;
        n.id = id;
        n.chat = "Ana";
        n.fromMe = fromMe;
        n.date = date;
        n.duration = duration;
        return n;
    }

    // The side of the chat comes from the geometry alone, since the description does not carry it.
    // The table spans x 600 to 1200: a received row starts 16 px from its left edge, a sent one
    // ends at 1180, 20 px from its right edge.
    static VoiceBubble bubble(const std::string& description, bool fromMe = false) {
        const QRectF table(600, 0, 600, 800);
        const QRectF row(fromMe ? 880 : 616, 100, 300, 71);
        auto parsed = parseBubble(description, row, table);
        EXPECT_TRUE(parsed.has_value()) << description;
        // A failed parse is recorded by the expectation above, and the empty bubble lets the test
        // carry on without reading an empty optional.
        return parsed.value_or(VoiceBubble{});
    }
};

// Hours, minutes and seconds that are zero are left out, as a spoken duration leaves them out:
// 3725 is 1 h 2 min 5 s, but 3600 is just {1}, the same as 60. Only a total of zero keeps a zero.
TEST_F(NoteMatcherTest, DurationNumbers) {
    const std::pair<std::int64_t, std::vector<std::int64_t>> cases[] = {
        {42, {42}}, {65, {1, 5}}, {60, {1}}, {3600, {1}}, {3725, {1, 2, 5}}, {0, {0}}, {3601, {1, 1}}, {7260, {2, 1}},
    };
    for (const auto& [seconds, expected] : cases) EXPECT_EQ(durationNumbers(seconds), expected) << seconds;
}

TEST_F(NoteMatcherTest, WordSetTakesRunsOfLettersAndNumbers) {
    using Set = std::unordered_set<std::string>;
    EXPECT_EQ(wordSet(", duration: 1 minute, 5 seconds, 10 august at "),
              (Set{"duration", "1", "minute", "5", "seconds", "10", "august", "at"}));
    // Digits and letters with nothing between them form one word, so the number in "8月10日" is not
    // a word of its own here.
    EXPECT_EQ(wordSet("8月10日 下午"), (Set{"8月10日", "下午"}));
    EXPECT_EQ(wordSet("10. août à"), (Set{"10", "août", "à"}));
    EXPECT_EQ(wordSet(" ,.: "), Set{});
    EXPECT_EQ(wordSet("e\u0301te\u0301"), Set{"e\u0301te\u0301"}) << "combining marks stay in their word";
}

TEST_F(NoteMatcherTest, WorkedExampleScores) {
    const auto b = bubble("Voice message, Duration: 1 minute, 5 seconds, 10 August at 10:30");
    const auto recentNow = at(2026, 8, 12, 9, 0);
    // The sum is 60 for the month, 40 for the day, 5 for a recent note and 36 for the rest. A
    // one-number duration such as 42 seconds leaves 28 there; the second number of {1, 5} adds 8.
    EXPECT_EQ(noteScore(b, note("a", at(2026, 8, 10, 10, 30), 65.2), recentNow), 141);
    EXPECT_EQ(noteScore(b, note("a", at(2025, 8, 10, 10, 30), 65.2), at(2026, 9, 20, 9, 0)), 136) << "not recent";
    // 22 and 10 are equal modulo 12, so the note still fits, at a cost of 20 points.
    EXPECT_EQ(noteScore(b, note("a", at(2026, 8, 10, 22, 30), 65.2), recentNow), 121) << "22:30, matched modulo 12";
    EXPECT_EQ(noteScore(b, note("a", at(2026, 8, 10, 10, 30), 65.2, true), recentNow), std::nullopt) << "other side";
    EXPECT_EQ(noteScore(b, note("a", at(2026, 8, 10, 10, 31), 65.2), recentNow), std::nullopt) << "other minute";
    EXPECT_EQ(noteScore(b, note("a", at(2026, 8, 10, 11, 30), 65.2), recentNow), std::nullopt) << "other hour";
    EXPECT_EQ(noteScore(b, note("a", at(2026, 7, 10, 10, 30), 65.2), recentNow), std::nullopt) << "other month";
    // 67 seconds reads as {1, 7}, which differs from the bubble's 1 and 5 in the second number
    // only. One wrong number is enough to rule a note out.
    EXPECT_EQ(noteScore(b, note("a", at(2026, 8, 10, 10, 30), 67.0), recentNow), std::nullopt) << "other duration";
}

TEST_F(NoteMatcherTest, TheHourAsWrittenWinsOverTheOtherHalfOfTheDay) {
    const auto now = at(2026, 3, 2, 18, 0);
    // Builds notes that agree with every bubble of this test in minute (5) and duration (9 s), so
    // only hour and day can decide. The id repeats both, as in "today 15".
    const auto on = [](const char* day, int hour) {
        // One side is a `std::string` so that the day is compared by its text and not by its
        // address.
        return note(std::string(day) + " " + std::to_string(hour), at(2026, 3, day == std::string("today") ? 2 : 1, hour, 5), 9);
    };
    struct Case {
        const char* time;
        std::vector<VoiceNote> notes;
        // Nothing here means that no note may match.
        std::optional<std::string> winner;
    };
    const Case cases[] = {
        // Without a marker 1 to 12 could be either half of the day; the hour as written wins even
        // over a later day or an earlier note, and the other half is taken only when alone.
        {"3:05", {on("yesterday", 3), on("today", 15)}, "yesterday 3"},
        {"3:05", {on("today", 15)}, "today 15"},
        {"12:05", {on("today", 0), on("today", 12)}, "today 12"},
        {"12:05", {on("today", 0)}, "today 0"},
        // A marker or a 24-hour time leaves one reading.
        {"12:05 p.m.", {on("today", 0)}, std::nullopt},
        {"12:05 p.m.", {on("today", 0), on("today", 12)}, "today 12"},
        {"12:05 a.m.", {on("today", 12)}, std::nullopt},
        {"12:05 a.m.", {on("today", 12), on("today", 0)}, "today 0"},
        {"3:05 PM", {on("today", 3)}, std::nullopt},
        {"3:05 PM", {on("today", 3), on("today", 15)}, "today 15"},
        {"0:05", {on("today", 12)}, std::nullopt},
        {"0:05", {on("today", 12), on("today", 0)}, "today 0"},
        {"15:05", {on("today", 3)}, std::nullopt},
        {"15:05", {on("today", 3), on("today", 15)}, "today 15"},
    };
    // The bubbles name no date, and no note is taken yet, hence the empty exclusion list.
    for (const auto& c : cases) {
        const auto match = matchNote(bubble(std::string("Voice message, 9 seconds, ") + c.time), c.notes, {}, now);
        EXPECT_EQ(match ? std::optional(match->id) : std::nullopt, c.winner) << c.time << " among " << c.notes.size();
    }
}

TEST_F(NoteMatcherTest, DurationsNoIntegerHoldsMatchNothing) {
    // Zero seconds is what a failed conversion would claim to explain.
    const auto b = bubble("Voice message, 0 seconds, 10:30");
    const auto date = at(2026, 8, 10, 10, 30);
    const auto now = at(2026, 8, 10, 12, 0);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<VoiceNote> notes;
    // The finite values lie outside the signed 64-bit range; 0x1p63 is the first double above it.
    // Converting any of these six to an integer directly would be undefined.
    for (const double damaged : {inf, -inf, std::numeric_limits<double>::quiet_NaN(), 0x1p63, -0x1p64, 1e300}) {
        notes.push_back(note("damaged", date, damaged));
        EXPECT_EQ(noteScore(b, notes.back(), now), std::nullopt) << damaged;
    }
    // The whole list is tried as well, so that a note ruled out by its score cannot still win for
    // lack of a better one.
    EXPECT_FALSE(matchNote(b, notes, {}, now).has_value());
    // 0.4 s is a real duration that comes to zero whole seconds, which gives {0} and fits the
    // bubble. The zero must match when it is genuine.
    notes.push_back(note("sound", date, 0.4));
    EXPECT_EQ(matchNote(b, notes, {}, now)->id, "sound");
}

TEST_F(NoteMatcherTest, WholeSecondsCoverExactlyTheSixtyFourBitRange) {
    // Doubles just below 2^63 are 1024 apart, so 2^63 - 1024 is the largest that fits, and it
    // equals INT64_MAX - 1023. At the lower end -2^63 is INT64_MIN itself, and the next double
    // down is 2048 further.
    const std::pair<double, std::optional<std::int64_t>> cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {-42.0, -42},
        {0x1p63 - 1024, INT64_MAX - 1023},
        {-0x1p63, INT64_MIN},
        {0x1p63, std::nullopt},
        {-0x1p63 - 2048, std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const auto& [whole, expected] : cases) EXPECT_EQ(wholeSeconds(whole), expected) << whole;
}

TEST_F(NoteMatcherTest, IdenticalBubblesTakeIdenticalNotesInOrder) {
    const auto b = bubble("Voice message, 42 seconds, 10 August at 10:30");
    // The later note stands first in the list, so taking "earlier" first shows that time decides
    // and not position. Both fall in the minute 10:30 and score the same.
    const std::vector<VoiceNote> notes = {
        note("later", at(2026, 8, 10, 10, 30, 50), 42), note("earlier", at(2026, 8, 10, 10, 30, 5), 42),
        note("other", at(2026, 8, 10, 10, 31, 5), 42)};
    const auto now = at(2026, 8, 10, 12, 0);
    const auto first = matchNote(b, notes, {}, now);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id, "earlier");
    const auto second = matchNote(b, notes, {first->id}, now);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->id, "later");
    // With both 10:30 notes taken, the one at 10:31 does not step in.
    EXPECT_FALSE(matchNote(b, notes, {"earlier", "later"}, now).has_value());
    EXPECT_FALSE(matchNote(b, std::vector<VoiceNote>{}, {}, now).has_value());

    // The in-place match excludes by id too, whichever list an excluded note comes from.
    const MatchableNotes prepared(notes);
    // These pointers lead to the results held by this test and not to elements of `prepared`, so
    // comparing addresses would exclude nothing.
    const VoiceNote* taken[] = {&*first};
    // The result points at an element of `prepared.notes()`, which keeps the order of the input:
    // index 0 is "later".
    EXPECT_EQ(findNote(b, prepared, taken, now), &prepared.notes()[0]);
    const VoiceNote* both[] = {&*first, &*second};
    EXPECT_EQ(findNote(b, prepared, both, now), nullptr);
}

TEST_F(NoteMatcherTest, WithoutDateTextAgeDecidesAndTiesGoToTheLatestDay) {
    const auto b = bubble("Voice message, 42 seconds, 10:30");
    const auto now = at(2026, 8, 20, 18, 0);
    // The base is 33: 28 for time and duration plus 5 for a recent note. Age then adds 45, 25 or
    // -80, and the last brings the sum to -47, which is no match.
    EXPECT_EQ(noteScore(b, note("n", at(2026, 8, 19, 10, 30), 42), now), 78);  // at most 2 days: +45
    EXPECT_EQ(noteScore(b, note("n", at(2026, 8, 15, 10, 30), 42), now), 58);  // 3 to 8 days: +25
    EXPECT_EQ(noteScore(b, note("n", at(2026, 7, 20, 10, 30), 42), now), std::nullopt);  // older: 33 - 80

    const std::vector<VoiceNote> notes = {note("old", at(2026, 8, 15, 10, 30), 42), note("yesterday", at(2026, 8, 19, 10, 30), 42),
                                          note("today", at(2026, 8, 20, 10, 30), 42)};
    // "yesterday" and "today" both score 78 and "old" 58. Between days the latest wins, whereas
    // within one day the earliest does, as the identical bubbles above show.
    EXPECT_EQ(matchNote(b, notes, {}, now)->id, "today") << "equal scores: the latest day";
    const auto weekday = bubble("Voice message, 42 seconds, Wednesday 10:30");
    // The weekday comes on top of the age: 78 + 35 = 113 for the Wednesday, 78 - 100 = -22 for the
    // Thursday.
    EXPECT_EQ(noteScore(weekday, note("n", at(2026, 8, 19, 10, 30), 42), now), 113) << "Wednesday named: +35";
    EXPECT_EQ(noteScore(weekday, note("n", at(2026, 8, 20, 10, 30), 42), now), std::nullopt) << "a Thursday: -100";
}

TEST_F(NoteMatcherTest, NumbersThatDoNotStartWithTheDurationMatchNothing) {
    // "0:42" yields the numbers 0 and 42, but 42 seconds is expected as {42} alone, so the
    // comparison fails at the first number.
    const auto b = bubble("Voice message, 0:42, 10 August at 10:30");
    EXPECT_EQ(noteScore(b, note("n", at(2026, 8, 10, 10, 30), 42), at(2026, 8, 10, 11, 0)), std::nullopt);
}

TEST_F(NoteMatcherTest, DateNumbersAndYears) {
    const auto now = at(2026, 8, 20, 18, 0);
    const auto n = note("n", at(2026, 8, 19, 10, 30), 5);
    // 20 + 8 + 40 (year) + 40 (day) + 30 (day and month both among the day numbers).
    EXPECT_EQ(noteScore(bubble("Voice message, 5 seconds, 19/08/2026, 10:30"), n, now), 138);
    EXPECT_EQ(noteScore(bubble("Voice message, 5 seconds, 19/08/2025, 10:30"), n, now), std::nullopt) << "other year";
    EXPECT_EQ(noteScore(bubble("Voice message, 5 seconds, 2009, 10:30"), n, now), std::nullopt) << "2009 is a day number";
    // A number read neither as a year nor as a day leaves the bubble without date text, so age
    // decides again: 33 + 45.
    EXPECT_EQ(noteScore(bubble("Voice message, 5 seconds, 2100, 10:30"), n, now), 78) << "2100 is ignored";
}

TEST_F(NoteMatcherTest, MonthMarkOfTheMoonCharacter) {
    const auto now = at(2026, 12, 20, 18, 0);
    const auto b = bubble("Voice message, 5 seconds, 11月 10:30");
    // 20 + 8 + 5 (recent) + 60 (month) + 40 (day 11, the digits before the month mark).
    EXPECT_EQ(noteScore(b, note("n", at(2026, 11, 11, 10, 30), 5), now), 133);
    // January and November tie, because day 11 fits both. This note is 343 days old and still
    // earns the 5 for recent; the one 406 days old in the worked example does not.
    EXPECT_EQ(noteScore(b, note("n", at(2026, 1, 11, 10, 30), 5), now), 133) << "\"1月\" is inside \"11月\"";
    EXPECT_EQ(noteScore(b, note("n", at(2026, 3, 11, 10, 30), 5), now), std::nullopt);
}

TEST_F(NoteMatcherTest, PreparedNotesGiveTheSameAnswerForManyBubbles) {
    std::vector<VoiceNote> notes;
    // Duration repeats every 50 notes and minute every 60, so the pair first recurs after 300.
    // Each bubble below therefore fits one note: i = 7 gives 10 seconds at 7:07.
    for (int i = 0; i < 300; ++i) notes.push_back(note("n" + std::to_string(i), at(2026, 8, 28 + i % 2, i % 24, i % 60), 3 + i % 50));
    const MatchableNotes prepared(notes);
    const auto now = at(2026, 8, 30, 0, 0);
    for (int i = 0; i < 300; i += 7) {
        const auto b = bubble("Voice message, " + std::to_string(3 + i % 50) + " seconds, " + std::to_string(i % 24) + ":" +
                              (i % 60 < 10 ? "0" : "") + std::to_string(i % 60));
        EXPECT_EQ(matchNote(b, prepared, {}, now), matchNote(b, notes, {}, now));
        // Two empty answers would also be equal, so a match is required separately.
        EXPECT_TRUE(matchNote(b, prepared, {}, now).has_value()) << i;
    }
}

}  // namespace
}  // namespace quorvel
