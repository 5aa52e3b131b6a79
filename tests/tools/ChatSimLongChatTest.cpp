// chat-sim stands in for WhatsApp's window in the tests of large chats: its rows must be drawn where
// their messages are however long the chat.
#include "core/base/Paths.h"
#include "tests/support/ChatSim.h"
#include "tools/fixtures/ChatStoreBuilder.h"
#include "tools/fixtures/DemoHome.h"
#include "tools/fixtures/WhatsAppStandIn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Rows were placed some 131,000 pixels off past 65,536 pixels of content (from about 700 notes on).
TEST(ChatSimLongChatTest, RowsOfAChatFarTallerThanSixteenBitsAreDrawnInViewWhereverItIsScrolled) {
    fixtures::buildDemoHome(Paths::home(), fixtures::builtChatSim());
    auto chats = fixtures::ChatStoreBuilder::reopen(Paths::waContainer());
    const auto chat = chats.addChat({"Long Chat", "491700000099@s.whatsapp.net", {}});
    const auto now = std::chrono::system_clock::now();
    std::vector<fixtures::FixtureMessage> notes(1200);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        notes[i].stanzaId = "LONGCHAT-" + std::to_string(10000 + i);
        notes[i].fromMe = i % 3 == 0;
        notes[i].date = now - std::chrono::minutes(notes.size() - i);
        notes[i].duration = 5.0 + static_cast<double>(i % 40);
    }
    chats.addMessages(chat, notes);

    test::ChatSim chatSim(Paths::home());
    ASSERT_TRUE(chatSim.ready()) << chatSim.failure();
    const auto opened = chatSim.command("open-name Long Chat");
    ASSERT_TRUE(opened && opened->starts_with("opened ")) << opened.value_or("");

    // The newest notes, then two scrolls of 30,000 pixels up, then back down past where it started.
    for (const int scroll : {0, 30000, 30000, -80000}) {
        SCOPED_TRACE(scroll);
        if (scroll != 0) {
            const auto scrolled = chatSim.command("scroll " + std::to_string(scroll));
            ASSERT_TRUE(scrolled && scrolled->starts_with("scrolled ")) << scrolled.value_or("");
        }
        const auto answer = chatSim.command("layout");
        const auto layout = test::ChatSimLayout::parse(answer.value_or(""));
        ASSERT_TRUE(layout) << answer.value_or("");
        ASSERT_FALSE(layout->rows.empty());
        const auto near = layout->table.adjusted(0, -60, 0, 60);
        int previousBottom = std::numeric_limits<int>::min();
        for (const auto& [id, rect] : layout->rows) {
            EXPECT_TRUE(near.intersects(rect)) << id << " at " << rect.y() << ", the table at " << layout->table.y();
            EXPECT_GE(rect.top(), previousBottom) << id << " overlaps the row before it";
            previousBottom = rect.bottom();
        }
    }
}

}  // namespace
}  // namespace quorvel
