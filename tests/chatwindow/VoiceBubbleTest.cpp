/*
 * Checks how the text describing a message becomes a voice bubble with its numbers, time of day,
 * AM or PM marker and side. parseBubble goes through the lines for one that has a voice-message
 * phrase, takes the last time on it and collects the numbers between the two, while detectMeridiem
 * looks for a marker in the text around a time. The side comes from where the row lies in the
 * table, not from the wording. A description in which no line has a phrase, a time and a number
 * between them gives no bubble.
 */
#include "core/chatwindow/VoiceBubble.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using Meridiem = VoiceBubble::Meridiem;

// The table reaches from x = 600 to 1200, so its middle is 900. The sent row has its centre at
// 1030 and the received row at 766, one on either side.
const QRectF table(600, 0, 600, 800);
const QRectF sentRow(880, 100, 300, 71);
const QRectF receivedRow(616, 100, 300, 71);

// The numbers keep their reading order and lose their units, so 1 minute, 5 seconds, 10 August
// gives 1, 5, 10. The hour stays as written: 9:41 PM is hour 9 with the marker pm, not 21.
struct Expected {
    std::vector<std::int64_t> numbers;
    int hour;
    int minute;
    std::optional<Meridiem> meridiem;
};

// A case without an expected value is one that must give no bubble.
struct ParseCase {
    const char* name;
    std::string description;
    std::optional<Expected> expected;
};

// Two invisible or space-like characters found in the descriptions: a direction mark before parts
// of the text and a narrow no-break space before AM or PM. Neither may hide the phrase or the
// marker.
const std::string lrm = "\u200E";
const std::string nnbsp = "\u202F";

TEST(VoiceBubbleTest, ParsesDescriptionsInEveryWording) {
    // The text before the phrase is bounded. With a comma, 117 letters plus comma and space make
    // 119 characters and pass, while 118 letters make 120 and fail; without a comma, 40 letters
    // and a space are already too many. When a line has two times before a third, their digits
    // count as plain numbers: 0:42 and 10:30 around the day 10 give 0, 42, 10, 10, 30, and 11:45
    // is the time.
    const ParseCase cases[] = {
        {"en_GB received", lrm + "Voice message, " + lrm + "Duration: 1 minute, 5 seconds, 10 August at 10:30",
         Expected{{1, 5, 10}, 10, 30, std::nullopt}},
        {"en_GB sent", lrm + "Your voice message, " + lrm + "Duration: 42 seconds, 3 March at 22:05, " + lrm + "Delivered",
         Expected{{42, 3}, 22, 5, std::nullopt}},
        {"es_ES", lrm + "Tu mensaje de voz, " + lrm + "Duración: 1 minuto y 5 segundos, 10 de agosto a la(s) 9:07, " + lrm + "Delivered",
         Expected{{1, 5, 10}, 9, 7, std::nullopt}},
        {"fr_FR", lrm + "Message vocal, " + lrm + "Durée : 2 minutes et 1 seconde, 1 août à 23:59",
         Expected{{2, 1, 1}, 23, 59, std::nullopt}},
        {"de_DE", lrm + "Deine Sprachnachricht, " + lrm + "Dauer: 7 Sekunden, 24. Dezember um 18:00, " + lrm + "Delivered",
         Expected{{7, 24}, 18, 0, std::nullopt}},
        {"en_US reply, phrase on the second line",
         lrm + "Replying to Ora Ti.\nVoice message, " + lrm + "Duration: 9 seconds, August 10 at 9:41" + nnbsp + "PM",
         Expected{{9, 10}, 9, 41, Meridiem::pm}},
        {"en_US quoted voice message with its own time on a later line",
         lrm + "Replying to You.\nVoice message, " + lrm + "Duration: 42 seconds, August 10 at 9:41" + nnbsp +
             "AM.\nQuoted message.\nVoice message, 0:42, see you at 10:30",
         Expected{{42, 10}, 9, 41, Meridiem::am}},
        {"en_US quoted sender with a time-like name",
         lrm + "Replying to Dr. 2.15.\nYour voice message, " + lrm + "Duration: 3 seconds, May 2 at 1:15" + nnbsp + "PM, " + lrm + "Delivered",
         Expected{{3, 2}, 1, 15, Meridiem::pm}},
        {"group sender of 36 characters with a comma",
         lrm + "Timo Varkhold Long Group Sender Name, Voice message, " + lrm + "Duration: 5 seconds, May 2 at 7:02" + nnbsp + "AM",
         Expected{{5, 2}, 7, 2, Meridiem::am}},
        {"group sender of 40 characters with a comma",
         std::string(40, 'x') + ", Voice message, 5 seconds, 2 May at 7:02", Expected{{5, 2}, 7, 2, std::nullopt}},
        {"group sender of 40 characters without a comma", std::string(40, 'x') + " Voice message, 5 seconds, 2 May at 7:02",
         std::nullopt},
        {"prefix of 120 characters with a comma", std::string(118, 'x') + ", Voice message, 5 seconds, 2 May at 7:02",
         std::nullopt},
        {"prefix of 119 characters with a comma", std::string(117, 'x') + ", Voice message, 5 seconds, 2 May at 7:02",
         Expected{{5, 2}, 7, 2, std::nullopt}},
        {"two times on one line take the last", "Voice message, 0:42, 10 August at 10:30, quote: see you at 11:45",
         Expected{{0, 42, 10, 10, 30}, 11, 45, std::nullopt}},
        {"12:05 p.m.", "Voice message, 4 seconds, 10 August at 12:05 p.m.", Expected{{4, 10}, 12, 5, Meridiem::pm}},
        {"9.41 AM", "Voice message, 4 seconds, 10 August at 9.41 AM", Expected{{4, 10}, 9, 41, Meridiem::am}},
        {"am inside a word is no marker", "Voice message, 4 seconds, 10 August at 10:30 amazing",
         Expected{{4, 10}, 10, 30, std::nullopt}},
        {"non-ASCII marker before the time", "Voice message, 4 seconds, 8月10日 下午9:41", Expected{{4, 8, 10}, 9, 41, Meridiem::pm}},
        {"Korean marker before the time", "Voice message, 4 seconds, 8월 10일 오전 9:41", Expected{{4, 8, 10}, 9, 41, Meridiem::am}},
        {"no digits before the time", "Voice message at 10:30", std::nullopt},
        {"no digits on the first line, a later line parses", "Voice message at 10:30\nVoice message, 3 seconds, 1 May at 8:00",
         Expected{{3, 1}, 8, 0, std::nullopt}},
        {"no time", "Voice message, 4 seconds, 10 August", std::nullopt},
        {"not a voice message", "Photo, 10 August at 10:30", std::nullopt},
        {"digits of another script do not count", "Voice message, ٤ seconds, 10 August at 10:30",
         Expected{{10}, 10, 30, std::nullopt}},
        {"a time in another script's digits is no time", "Voice message, 4 seconds, 10 August at ١٠:٣٠", std::nullopt},
        {"too large a number is skipped", "Voice message, 99999999999999999999 seconds, 10 August at 10:30",
         Expected{{10}, 10, 30, std::nullopt}},
        {"longest phrase wins", "Your voice message, 4 seconds, 10 August at 10:30", Expected{{4, 10}, 10, 30, std::nullopt}},
    };
    // The frames are the same for each case, so differences in the result come from the text
    // alone.
    for (const auto& c : cases) {
        const auto bubble = parseBubble(c.description, receivedRow, table);
        if (!c.expected) {
            EXPECT_FALSE(bubble.has_value()) << c.name;
            continue;
        }
        // A missing bubble ends the test here, because the lines below dereference it. A wrong
        // field just adds a failure, and the remaining cases still run.
        ASSERT_TRUE(bubble.has_value()) << c.name;
        EXPECT_EQ(bubble->numbers, c.expected->numbers) << c.name;
        EXPECT_EQ(bubble->hour, c.expected->hour) << c.name;
        EXPECT_EQ(bubble->minute, c.expected->minute) << c.name;
        EXPECT_EQ(bubble->meridiem, c.expected->meridiem) << c.name;
        EXPECT_EQ(bubble->frame, receivedRow) << c.name;
    }
}

TEST(VoiceBubbleTest, RestBeforeTimeIsTheLowerCasedTextBetweenPhraseAndTime) {
    const auto bubble = parseBubble("Voice message, Duration: 1 minute, 5 seconds, 10 August at 10:30, Delivered", sentRow, table);
    ASSERT_TRUE(bubble.has_value());
    // The text begins right after the phrase, comma included, and ends before the first digit of
    // 10:30, so its last character is a space. The numbers are the ones found in this stretch.
    EXPECT_EQ(bubble->restBeforeTime, ", duration: 1 minute, 5 seconds, 10 august at ");
    EXPECT_EQ(bubble->numbers, (std::vector<std::int64_t>{1, 5, 10}));
}

TEST(VoiceBubbleTest, RestKeepsItsPlaceWhenLowerCasingChangesLengths) {
    // "İ" lower-cases to two UTF-16 units, which must not shift the text that follows the phrase.
    const auto bubble = parseBubble("İİ Voice message, 7 seconds, 10 August at 10:30", sentRow, table);
    ASSERT_TRUE(bubble.has_value());
    // Each İ grows by one unit. A position measured in the lower-cased text would therefore lie
    // two units too far in the original, and the rest would begin at "7 seconds" without its comma
    // and space.
    EXPECT_EQ(bubble->restBeforeTime, ", 7 seconds, 10 august at ");
}

TEST(VoiceBubbleTest, SideComesFromTheFramesAlone) {
    // Texts and frames are crossed: the received wording is placed on the sent side and the other
    // way round, so a parser that went by the wording would fail.
    const std::string received = "Voice message, 4 seconds, 10 August at 10:30";
    const std::string sent = "Your voice message, 4 seconds, 10 August at 10:30";
    EXPECT_TRUE(parseBubble(received, sentRow, table)->fromMe);
    EXPECT_FALSE(parseBubble(sent, receivedRow, table)->fromMe);
    // A row 300 wide that starts at 750 has its centre at 900, the middle of the table, and does
    // not count as sent. Half a unit further right the centre is 900.5 and it does.
    EXPECT_FALSE(parseBubble(sent, QRectF(750, 100, 300, 71), table)->fromMe) << "exactly on the middle";
    EXPECT_TRUE(parseBubble(sent, QRectF(750.5, 100, 300, 71), table)->fromMe);
}

TEST(VoiceBubbleTest, DetectMeridiem) {
    // The two strings are the text directly before and after a time, already in lower case.
    struct Case {
        const char* before;
        const char* after;
        std::optional<Meridiem> expected;
    };
    // The window of 16 units has to hold the whole marker. After 14 spaces, pm takes the 15th and
    // 16th unit and is found; one more space pushes its m to the 17th.
    const Case cases[] = {
        {"", " pm", Meridiem::pm},
        {"", "am", Meridiem::am},
        {"", " p. m.", Meridiem::pm},
        {"", " a.m., delivered", Meridiem::am},
        {"", " amazing", std::nullopt},
        {"", "               pm", std::nullopt},  // beyond the first 16 UTF-16 units
        {"", "              pm", Meridiem::pm},
        {"at ", "", std::nullopt},
        {"10 august at pm ", "", std::nullopt},   // ASCII markers count only after the time
        {"8月10日 下午", "", Meridiem::pm},
        {"", " 下午", Meridiem::pm},
        {"", "오전", Meridiem::am},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detectMeridiem(c.before, c.after), c.expected) << "[" << c.before << "|" << c.after << "]";
    }
}

TEST(VoiceBubbleTest, ContainsNonASCII) {
    EXPECT_FALSE(containsNonASCII(""));
    // 0x7f is the highest ASCII code, so it marks the edge that still counts as ASCII.
    EXPECT_FALSE(containsNonASCII("p.m. \x7f"));
    EXPECT_TRUE(containsNonASCII("午"));
    EXPECT_TRUE(containsNonASCII("a\u00A0m"));
}

}  // namespace
}  // namespace quorvel
