#include "core/overlay/ChatNotesCache.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/ChatStoreBuilder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

std::vector<fixtures::FixtureMessage> voiceNotes(const std::string& prefix, int count) {
    std::vector<fixtures::FixtureMessage> messages;
    const auto start = std::chrono::system_clock::now() - 2h;
    for (int i = 0; i < count; ++i) {
        messages.push_back({prefix + std::to_string(i), false, start + std::chrono::minutes(i), 10.0, "Media/n.opus"});
    }
    return messages;
}

// Two chats in WhatsApp's database: Ana's three notes and Bruno's two.
class ChatNotesCacheTest : public ::testing::Test {
protected:
    ChatNotesCacheTest() {
        ana = chats.addChat({"Ana Lima", "5511987654321@s.whatsapp.net", voiceNotes("ANA-", 3)});
        chats.addChat({"Bruno", "5511912345678@s.whatsapp.net", voiceNotes("BRUNO-", 2)});
    }

    size_t count(const std::string& chat, bool refresh = false) { return cache.notes(chat, refresh)->notes().size(); }

    test::TempDir dir;
    fixtures::ChatStoreBuilder chats{dir / "container"};
    std::int64_t ana = 0;
    std::vector<std::string> fetched;
    ChatNotesCache cache{WADatabase::init(chats.databasePath(), chats.mediaRoot()),
                         [this](const std::string& chat) { fetched.push_back(chat); }};
};

TEST_F(ChatNotesCacheTest, AChatsNotesAreReadOnceAndAgainOnlyWhenTheDatabaseChanged) {
    EXPECT_EQ(count("Ana Lima"), 0u) << "nothing until the first read arrives";
    // Asking again while the read is under way starts no second one (checked below); the read may
    // already have come back, as a finished read is taken at once.
    count("Ana Lima");
    ASSERT_TRUE(waitUntil([&] { return !fetched.empty(); }));
    EXPECT_EQ(count("Ana Lima"), 3u);

    // Asked to refresh, with nothing written: the same notes, no read.
    EXPECT_EQ(count("Ana Lima", true), 3u);
    test::processEventsFor(50ms);
    EXPECT_EQ(fetched, std::vector<std::string>{"Ana Lima"});

    chats.addMessages(ana, voiceNotes("ANA-NEW-", 1));
    EXPECT_EQ(count("Ana Lima"), 3u) << "unchanged as far as the cache knows";
    cache.markChanged();
    EXPECT_EQ(count("Ana Lima"), 3u) << "the old notes while the new ones are read";
    ASSERT_TRUE(waitUntil([&] { return fetched.size() == 2; }));
    EXPECT_EQ(count("Ana Lima"), 4u);
}

TEST_F(ChatNotesCacheTest, AReadForAnotherChatOrACancelDropsTheOneUnderWay) {
    count("Ana Lima");
    EXPECT_EQ(count("Bruno"), 0u);
    ASSERT_TRUE(waitUntil([&] { return !fetched.empty(); }));
    test::processEventsFor(50ms);
    EXPECT_EQ(fetched, std::vector<std::string>{"Bruno"});
    EXPECT_EQ(count("Bruno"), 2u);

    count("Ana Lima");
    cache.cancel();
    test::processEventsFor(100ms);
    EXPECT_EQ(fetched, std::vector<std::string>{"Bruno"});
}

}  // namespace
}  // namespace quorvel
