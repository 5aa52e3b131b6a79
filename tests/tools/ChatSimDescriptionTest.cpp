/*
 * Checks that the descriptions chat-sim writes can be read back: a message is put into words,
 * parsed as a bubble and matched against the notes of its chat, and must return its own id. Both
 * tests share that round trip. One runs it over a demo home, read once through WADatabase and once
 * through ChatStore; the other over hand-made times and durations, each with a decoy note.
 */
#include "core/base/Paths.h"
#include "core/chat/WADatabase.h"
#include "core/chatwindow/VoiceBubble.h"
#include "core/overlay/NoteMatcher.h"
#include "tests/support/Await.h"
#include "tests/support/TempDir.h"
#include "tools/chat-sim/ChatStore.h"
#include "tools/chat-sim/MessageDescription.h"
#include "tools/fixtures/DemoHome.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>

namespace quorvel {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Where chat-sim draws rows: received ones on the left of its table, sent ones on the right.
const QRectF tableFrame(340, 60, 780, 560);
// Both rows sit 39 points from their edge of the table: 379 - 340 on the left, and 1120 - 1081 on
// the right, where the sent row ends.
const QRectF receivedRow(379, 300, 300, 62);
const QRectF sentRow(781, 300, 300, 62);

// An unparsed description records a failure and returns nothing, but does not stop the test, so
// the remaining languages and messages are still tried.
std::optional<VoiceNote> readBack(const chatsim::Message& message, chatsim::Language language,
                                  const MatchableNotes& notes, TimePoint now) {
    const auto description = chatsim::describeMessage(message, language);
    const auto bubble = parseBubble(description, message.fromMe ? sentRow : receivedRow, tableFrame);
    if (!bubble) {
        ADD_FAILURE() << "not read as a voice note: " << description;
        return std::nullopt;
    }
    return matchNote(*bubble, notes, {}, now);
}

// What the reader and diagnose mode rely on: every voice note chat-sim shows, described in any
// language it speaks, is matched back to that very note of WhatsApp's database.
TEST(ChatSimDescriptionTest, EveryDemoNoteIsMatchedToItselfInEveryLanguage) {
    test::TempDir home;
    fixtures::buildDemoHome(home.path());
    const auto locations = Paths::locations(home.path());
    const auto database = WADatabase::init(locations.chatDB, locations.mediaRoot);
    ASSERT_NE(database, nullptr);
    auto read = test::await(database->recentNotes(TimePoint::min(), 1000));
    ASSERT_TRUE(read.hasValue()) << read.error().description;
    // Grouped by chat because a message is matched only against notes of its own chat. The names
    // from both readers must agree: an unknown name gets an empty list here, and its voice notes
    // then match nothing.
    std::map<std::string, std::vector<VoiceNote>> notesByChat;
    for (const auto& note : read.value()) notesByChat[note.chat].push_back(note);

    std::string error;
    const auto chats = chatsim::ChatStore::read(chatsim::ChatStore::databaseIn(home.path()), error);
    ASSERT_TRUE(chats.has_value()) << error;
    // Taken once, so that every match is judged against the same moment.
    const auto now = std::chrono::system_clock::now();
    size_t shown = 0;
    for (const auto& chat : *chats) {
        const MatchableNotes notes(notesByChat[chat.name]);
        for (const auto& message : chat.messages) {
            if (!message.voiceNote) continue;
            ++shown;
            for (const auto language : chatsim::allLanguages()) {
                const auto match = readBack(message, language, notes, now);
                EXPECT_EQ(match ? match->id : "no match", message.id)
                    << chatsim::describeMessage(message, language) << " in " << chat.name;
            }
        }
    }
    // Without this the loops would also pass if ChatStore returned no voice notes at all. Each
    // message counts once, not once per language.
    EXPECT_EQ(shown, read.value().size()) << "chat-sim shows every voice note";
}

// The given wall-clock time on the day that many days back: localTime(3, 0, 5) is 00:05:12 local
// time three days ago.
TimePoint localTime(int daysAgo, int hour, int minute) {
    const std::time_t then = std::time(nullptr) - daysAgo * 86400;
    std::tm local{};
    localtime_r(&then, &local);
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = 12;
    // Lets mktime work out whether daylight saving applies on that date; a flag kept from another
    // hour could shift the result.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// Times that a 12-hour clock writes differently from a 24-hour one, each against a note twelve hours
// away on the same day, and durations at the edges of minutes and hours.
TEST(ChatSimDescriptionTest, ClockEdgesAndLongDurationsFindTheirNote) {
    struct Case {
        int hour, minute;
        double duration;
    };
    // 0:05 and 12:05 both read 12:05 on a 12-hour clock and differ only in the half of the day.
    // 59.5 s lies just under a minute, 3600 s is exactly an hour, and 3725.2 s is 1 h 2 min 5.2 s.
    const Case cases[] = {{0, 5, 0.4}, {12, 5, 59.5}, {11, 59, 60}, {23, 59, 3600}, {9, 41, 3725.2}, {13, 0, 7.6}};
    const auto now = std::chrono::system_clock::now();
    for (const auto& c : cases) {
        for (const bool fromMe : {false, true}) {
            VoiceNote note{"note", "Ana", fromMe, localTime(3, c.hour, c.minute), c.duration, std::nullopt, {}};
            // The copy keeps chat, direction and duration, so only the time can tell the two notes
            // apart.
            VoiceNote otherHalf = note;
            otherHalf.id = "twelve hours away";
            // The remainder keeps it on the same day: 23:59 pairs with 11:59, and 13:00 with 1:00.
            otherHalf.date = localTime(3, (c.hour + 12) % 24, c.minute);
            // The decoy comes first, so the expected note is not simply the head of the list.
            const MatchableNotes notes({otherHalf, note});
            const chatsim::Message message{"note", fromMe, note.date, true, c.duration, ""};
            for (const auto language : chatsim::allLanguages()) {
                const auto match = readBack(message, language, notes, now);
                EXPECT_EQ(match ? match->id : "no match", "note") << chatsim::describeMessage(message, language);
            }
        }
    }
}

}  // namespace
}  // namespace quorvel
