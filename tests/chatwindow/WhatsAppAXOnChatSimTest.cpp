// The reader against a real window of another process: chat-sim on the demo home, read through
// the desktop's accessibility bus.
#include "core/base/Paths.h"
#include "core/chat/ChatName.h"
#include "core/chatwindow/WhatsAppAX.h"
#include "platform/AtspiAccessibility.h"
#include "platform/LinuxWorkspace.h"
#include "tests/support/ChatSim.h"
#include "tools/fixtures/DemoHome.h"
#include "tools/fixtures/WhatsAppStandIn.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

class WhatsAppAXOnChatSimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixtures::buildDemoHome(Paths::home(), fixtures::builtChatSim()); }

    void SetUp() override {
        chatSim = std::make_unique<test::ChatSim>(Paths::home());
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on a
        // running chat-sim.
        ASSERT_TRUE(chatSim->ready()) << chatSim->failure();
    }

    // Full reads until one succeeds; the tree may take a moment to settle after a change.
    std::optional<ChatSnapshot> read() {
        // Forty attempts with 100 ms between them give the tree about 4 s, plus the time of the
        // reads themselves.
        for (int attempt = 0; attempt < 40; ++attempt) {
            if (auto snapshot = reader.snapshot()) return snapshot;
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    // Full reads until one shows `chat` open; the switch reaches the tree a moment after chat-sim answers.
    std::optional<ChatSnapshot> readChat(const std::string& chat) {
        for (int attempt = 0; attempt < 40; ++attempt) {
            if (auto snapshot = reader.snapshot(); snapshot && snapshot->chat == chat) return snapshot;
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    // Asks chat-sim where it has drawn things now, so call it after the read it is compared with
    // and before the next command. It uses EXPECT because gtest's fatal assertions need a function
    // returning void; on failure the caller goes on with an empty layout.
    test::ChatSimLayout layout() {
        const auto answer = chatSim->command("layout");
        EXPECT_TRUE(answer);
        const auto parsed = test::ChatSimLayout::parse(answer.value_or(""));
        EXPECT_TRUE(parsed) << answer.value_or("");
        return parsed.value_or(test::ChatSimLayout{});
    }

    // Every bubble's frame equals the rectangle chat-sim drew its row in.
    void expectBubblesWhereDrawn(const ChatSnapshot& snapshot, const test::ChatSimLayout& drawn) {
        std::vector<QRectF> rows;
        for (const auto& [id, rect] : drawn.rows) rows.push_back(QRectF(rect));
        // Without this an empty list would pass the loop unchecked. The comparison goes one way
        // only: a drawn row without a bubble, such as a text message, is no failure.
        ASSERT_FALSE(snapshot.bubbles.empty());
        for (const auto& bubble : snapshot.bubbles) {
            EXPECT_NE(std::find(rows.begin(), rows.end(), bubble.frame), rows.end())
                << bubble.frame.x() << "," << bubble.frame.y() << " " << bubble.frame.width() << "x" << bubble.frame.height();
        }
    }

    // Handed to the reader's constructor, so it has to be declared before it.
    platform::LinuxWorkspace workspace;
    WhatsAppAX reader{std::make_shared<platform::AtspiAccessibility>(), workspace};
    std::unique_ptr<test::ChatSim> chatSim;
};

TEST_F(WhatsAppAXOnChatSimTest, ReadsTheOpenChatWhereChatSimDrawsItAndFollowsScrollsAndSwitches) {
    const auto first = read();
    ASSERT_TRUE(first) << reader.failure();
    EXPECT_EQ(reader.pid(), chatSim->pid());
    EXPECT_EQ(reader.health(), ChatReaderHealth::ok);
    const auto drawn = layout();
    EXPECT_EQ(first->table, QRectF(drawn.table));
    EXPECT_EQ(first->chat, "Ana Lima");
    expectBubblesWhereDrawn(*first, drawn);
    for (const auto& bubble : first->bubbles) EXPECT_GT(bubble.numbers.size(), 0u);

    // The family chat is long enough to scroll.
    const auto opened = chatSim->command("open 3");
    ASSERT_TRUE(opened && opened->starts_with("opened 3 ")) << opened.value_or("");
    const auto family = readChat(cleanChatName(opened->substr(9)));
    ASSERT_TRUE(family) << "a chat switch is noticed; " << reader.failure();
    EXPECT_NE(family->chat, first->chat);
    expectBubblesWhereDrawn(*family, layout());

    const auto scrolled = chatSim->command("scroll 40");
    ASSERT_TRUE(scrolled && scrolled->starts_with("scrolled ")) << scrolled.value_or("");
    const double distance = std::stod(scrolled->substr(9));
    ASSERT_NE(distance, 0);
    const auto moved = reader.snapshot();
    ASSERT_TRUE(moved) << reader.failure();
    EXPECT_TRUE(moved->moving);
    expectBubblesWhereDrawn(*moved, layout());
    // Bubbles are told apart by their side and numbers; each moved by the scrolled distance.
    std::map<std::pair<double, std::vector<std::int64_t>>, double> before;
    for (const auto& bubble : family->bubbles) before[{bubble.frame.x(), bubble.numbers}] = bubble.frame.y();
    int compared = 0;
    for (const auto& bubble : moved->bubbles) {
        const auto was = before.find({bubble.frame.x(), bubble.numbers});
        if (was == before.end()) continue;
        EXPECT_EQ(bubble.frame.y() - was->second, distance);
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

TEST_F(WhatsAppAXOnChatSimTest, AStoppedOrKilledChatSimCostsAtMostTheTimeoutPerRead) {
    // The reader has to know the table before chat-sim stops, so that the loop measures reads of a
    // known window.
    ASSERT_TRUE(read()) << reader.failure();
    ::kill(chatSim->pid(), SIGSTOP);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        // The result is ignored; only the time counts. A stopped process still exists but answers
        // nothing, so a call to it ends by its timeout.
        reader.snapshot();
        const auto took = std::chrono::steady_clock::now() - start;
        std::printf("read of a stopped chat-sim: %.0f ms\n", std::chrono::duration<double, std::milli>(took).count());
        // One timed-out call per read at most: a second one would take twice the timeout.
        EXPECT_LT(took, 1.8 * std::chrono::duration<double>(WhatsAppAX::messagingTimeout));
    }
    ::kill(chatSim->pid(), SIGCONT);
    chatSim->kill();
    const auto start = std::chrono::steady_clock::now();
    // The process is now gone rather than silent, so here the read must fail and not merely return
    // in time.
    EXPECT_FALSE(reader.snapshot());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(reader.isWhatsAppFrontmost());
}

}  // namespace
}  // namespace quorvel
