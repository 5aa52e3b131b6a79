#include "core/chatwindow/WhatsAppAX.h"
#include "tests/support/WhatsAppWindow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using platform::InMemoryAccessibility;
using Node = InMemoryAccessibility::Node;
using NodePtr = InMemoryAccessibility::NodePtr;
using Health = WhatsAppAX::Health;

using test::lrm;
using test::voiceDescription;
using test::whatsAppPid;
// The name under which the tree logs a combined read of position and size, which counts as one
// call.
const std::string frameCall = "multi:AXPosition+AXSize";

// Inherits the window, so tests use its rows, header, clock and reader by name. The ten sample
// rows are 60 points high and start at 120, one below the other.
class WhatsAppAXTest : public ::testing::Test, protected test::WhatsAppWindow {
protected:
    WhatsAppAXTest() { addSampleRows(); }
};

TEST_F(WhatsAppAXTest, AFullReadNamesTheChatAndListsItsVoiceBubblesWhereTheyAre) {
    const auto snapshot = reader.snapshot();
    ASSERT_TRUE(snapshot) << reader.failure();
    EXPECT_EQ(snapshot->chat, "Ana Lima");
    EXPECT_EQ(snapshot->table, QRectF(400, 50, 700, 740));
    EXPECT_EQ(snapshot->visibleTop, 110);          // under the bar
    EXPECT_EQ(snapshot->visibleBottom, 800 - 18);  // down to 18 points above the composer
    // Voice messages sit on every other row. The row at 180 between the first two is a text
    // message and gives no bubble.
    EXPECT_EQ(bubbleTops(*snapshot), (std::vector<double>{120, 240, 360, 480, 600}));
    EXPECT_EQ(snapshot->bubbles[1].numbers, (std::vector<std::int64_t>{12, 10}));
    EXPECT_EQ(snapshot->bubbles[1].minute, 2);
    EXPECT_EQ(snapshot->bubbles[1].frame, QRectF(400, 240, 700, 60));
    // Rows appeared, so the window may be moving: its frame is read once things are still.
    EXPECT_EQ(snapshot->windowFrame, std::nullopt);
    EXPECT_EQ(reader.snapshot()->windowFrame, QRectF(100, 50, 1000, 800));
    EXPECT_EQ(reader.pid(), whatsAppPid);
    EXPECT_EQ(reader.health(), Health::ok);
    EXPECT_EQ(ax->timeouts.at(whatsAppPid), WhatsAppAX::messagingTimeout);
}

// The call budget that keeps scrolling smooth: after a scroll no description is read, a full read
// costs one frame call per row, a position-only read at most two calls.
TEST_F(WhatsAppAXTest, AScrollReadsNoDescriptionAndCostsOneCallPerRow) {
    ASSERT_TRUE(reader.snapshot());
    ASSERT_TRUE(reader.snapshot());  // the header was checked
    clock->advance(0.1s);
    scroll(120);
    // Counting starts here. For ten rows the full read below makes 11 frame calls and one for the
    // table's children, 12 in all.
    ax->calls.clear();
    const auto full = reader.snapshot();
    ASSERT_TRUE(full);
    EXPECT_EQ(ax->descriptionReads(), 0);
    EXPECT_EQ(ax->callsOf(frameCall), 1 + static_cast<int>(rows.size()));  // the table, then each row
    EXPECT_EQ(ax->totalCalls(), 2 + static_cast<int>(rows.size()));       // and the table's children
    EXPECT_TRUE(full->moving);
    EXPECT_EQ(bubbleTops(*full), (std::vector<double>{240, 360, 480, 600, 720}));

    clock->advance(0.1s);
    scroll(-30);
    ax->calls.clear();
    // Two calls cannot ask ten rows for their frames: the cached bubbles are moved together by one
    // measured shift, 240 to 210 and so on. When nothing has moved, as in the read after this one,
    // a single call is enough.
    const auto tracked = reader.trackSnapshot();
    ASSERT_TRUE(tracked);
    EXPECT_EQ(ax->totalCalls(), 2);
    EXPECT_TRUE(tracked->moving);
    EXPECT_EQ(bubbleTops(*tracked), (std::vector<double>{210, 330, 450, 570, 690}));

    ax->calls.clear();
    const auto still = reader.trackSnapshot();
    ASSERT_TRUE(still);
    EXPECT_EQ(ax->totalCalls(), 1);
    EXPECT_FALSE(still->moving);
    EXPECT_EQ(still->bubbles, tracked->bubbles);
}

// A row is read again when it moved differently from the rest by more than 20 points or changed size;
// the common movement is the upper median of the cached rows' shifts.
TEST_F(WhatsAppAXTest, OnlyRowsThatMovedDifferentlyOrChangedSizeAreReadAgain) {
    struct Case {
        const char* name;
        std::vector<double> shifts;  // per row, the rest move by 0
        double heightChange;         // of the first row
        // Indexes of the rows expected to be read again; each costs one description read.
        std::vector<size_t> reread;
    };
    // The limit is exclusive: against a common movement of 0, a shift of 20 keeps the cell and
    // 20.5 does not. In the last case the sorted shifts are five times 0 and five times 30, and
    // the upper median is the sixth, 30. The five rows that stayed in place are then 30 off and
    // are read again, not the five that moved.
    const std::vector<Case> cases = {
        {"20 points off keeps the cell", {20}, 0, {}},
        {"20.5 points off is read again", {20.5}, 0, {0}},
        {"a taller row is read again", {}, 4, {0}},
        {"the upper median decides", {0, 0, 0, 0, 0, 30, 30, 30, 30, 30}, 0, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        // Names the case in the output of every assertion below, including those without a message
        // of their own.
        SCOPED_TRACE(c.name);
        test::WhatsAppWindow tree;
        tree.addSampleRows();
        ASSERT_TRUE(tree.reader.snapshot());
        tree.clock->advance(0.1s);
        for (size_t i = 0; i < c.shifts.size(); ++i) InMemoryAccessibility::move(tree.rows[i], 0, c.shifts[i]);
        tree.rows[0]->frame->setHeight(60 + c.heightChange);
        tree.ax->calls.clear();
        ASSERT_TRUE(tree.reader.snapshot());
        EXPECT_EQ(tree.ax->callsOf("AXDescription"), static_cast<int>(c.reread.size()));
    }
}

TEST_F(WhatsAppAXTest, SwitchingChatsEmptiesTheCacheWithinAHeaderCheck) {
    ASSERT_TRUE(reader.snapshot());
    ASSERT_TRUE(reader.snapshot());  // checks the header
    ASSERT_EQ(reader.cachedRows(), rows.size());
    header->description = "Team Lyon";
    // The frames stay as they are, so movement and size give no reason to read a row again. Only
    // the changed header can empty the cache.
    for (auto& row : rows) row->description = voiceDescription(30, 11, 0);

    clock->advance(0.2s);
    EXPECT_EQ(reader.snapshot()->chat, "Ana Lima") << "the header is checked at most every 0.3 s";
    // Makes 0.31 s since the last header check. The read at 0.2 s did not check the header and so
    // did not start the interval again.
    clock->advance(0.11s);
    ax->calls.clear();
    const auto switched = reader.snapshot();
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->chat, "Team Lyon");
    // The one subtracted is the read of the header's own name.
    EXPECT_EQ(ax->callsOf("AXDescription") - 1, static_cast<int>(rows.size())) << "every row read again";
    // Every row now describes a voice message, the former text rows included, so there are ten
    // bubbles instead of five.
    EXPECT_EQ(switched->bubbles.size(), rows.size());
}

// The same chat keeps its cache across the forced rescan; a new table element does not.
TEST_F(WhatsAppAXTest, ARescanKeepsTheCacheOnlyForTheSameChatAndTable) {
    ASSERT_TRUE(reader.snapshot());
    // Long enough for the forced rescan. The single description read that follows shows that no
    // row was read again.
    clock->advance(16s);
    ax->calls.clear();
    ASSERT_TRUE(reader.snapshot());
    EXPECT_EQ(ax->callsOf("AXDescription"), 1) << "only the header's name";

    // The new table and rows repeat the old identifier, frames and descriptions. Only the elements
    // themselves differ, and that alone must make the cache invalid: one read for the header and
    // ten for the rows.
    ax->remove(table);
    table = ax->add(pane, {.identifier = "ChatMessagesTableView", .frame = QRectF(400, 50, 700, 740)});
    for (auto& row : rows) row = ax->add(table, {.description = row->description, .frame = row->frame});
    clock->advance(1s);
    ax->calls.clear();
    const auto rebuilt = reader.snapshot();
    ASSERT_TRUE(rebuilt) << reader.failure();
    EXPECT_EQ(ax->callsOf("AXDescription"), 1 + static_cast<int>(rows.size()));
    EXPECT_EQ(rebuilt->bubbles.size(), 5u);
}

TEST_F(WhatsAppAXTest, WithoutAnOpenChatTheSearchBacksOffUpToEightSeconds) {
    // Takes the chat table away with it and leaves the chat list in place.
    ax->remove(pane);
    // Each failed search doubles the wait until it stays at 8 s. In the first round the search at
    // 0 s fails and sets 1 s; the read at 0.99 s fails without looking at any identifier; the next
    // round begins at exactly 1 s, searches again and sets 2 s.
    for (const double expected : {1.0, 2.0, 4.0, 8.0, 8.0}) {
        EXPECT_FALSE(reader.snapshot());
        EXPECT_EQ(reader.failure(), "no table (refind)");
        EXPECT_EQ(reader.health(), Health::ok) << "a window with only the chat list is healthy";
        EXPECT_EQ(reader.searchBackoff(), expected);
        ax->calls.clear();
        clock->advance(std::chrono::duration<double>(expected - 0.01));
        EXPECT_FALSE(reader.snapshot());
        EXPECT_EQ(ax->callsOf("AXIdentifier"), 0) << "no search before the back-off ends";
        clock->advance(0.01s);
    }
    reader.resetSearch();
    // Half of the loop's first value, so one doubling away from 1 s.
    EXPECT_EQ(reader.searchBackoff(), 0.5);
}

TEST_F(WhatsAppAXTest, HealthTellsAPermissionProblemFromAChangedLayout) {
    struct Case {
        const char* name;
        std::function<void(test::WhatsAppWindow&)> change;
        // Whether a successful read comes first. The reader then already holds the table and fails
        // on its frame; otherwise it fails in the search, which gives the other failure text.
        bool readBefore;
        Health health;
        const char* failure;
    };
    // Missing permission wins over what the tree looks like. The layout counts as changed when no
    // known identifier is left, or when the table is there without a matching header. If other
    // known parts remain and only the table is missing or silent, the reader stays healthy, since
    // that can also be a window without an open chat.
    const std::vector<Case> cases = {
        {"permission revoked after a read keeps the table", [](test::WhatsAppWindow& w) { w.ax->trusted = false; }, true,
         Health::permissionLost, "table frame unreadable"},
        {"permission missing from the start", [](test::WhatsAppWindow& w) { w.ax->trusted = false; }, false,
         Health::permissionLost, "no table (refind)"},
        {"no known identifier anywhere",
         [](test::WhatsAppWindow& w) {
             w.chatList->identifier = "ChatsList2";
             w.bar->identifier = "TopBar2";
             w.table->identifier = "Messages2";
         },
         false, Health::layoutChanged, "no table (refind)"},
        {"only the table's identifier changed", [](test::WhatsAppWindow& w) { w.table->identifier = "Messages2"; }, false,
         Health::ok, "no table (refind)"},
        {"a bar exactly 4 points off is not the header bar", [](test::WhatsAppWindow& w) { w.bar->frame->moveLeft(404); },
         false, Health::layoutChanged, "no table (refind)"},
        {"no header button in the bar", [](test::WhatsAppWindow& w) { w.header->identifier.clear(); }, false,
         Health::layoutChanged, "no table (refind)"},
        {"the table does not answer", [](test::WhatsAppWindow& w) { w.table->unresponsive = true; }, false, Health::ok,
         "no table (refind)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WhatsAppWindow w;
        w.addSampleRows();
        if (c.readBefore) {
            ASSERT_TRUE(w.reader.snapshot());
        }
        c.change(w);
        w.clock->advance(1s);
        EXPECT_FALSE(w.reader.snapshot());
        EXPECT_EQ(w.reader.health(), c.health);
        EXPECT_EQ(w.reader.failure(), c.failure);
    }
    // The bar's left edge may be less than 4 points from the table's at 400: 403.9 is accepted
    // here, while 404 was refused above.
    test::WhatsAppWindow nearlyAligned;
    nearlyAligned.bar->frame->moveLeft(403.9);
    EXPECT_TRUE(nearlyAligned.reader.snapshot()) << "3.9 points off is still the header bar";
}

// The accessibility bus switched off while the table is known: its reads still answer, but the
// permission is gone at the next full read, not only at the next table search.
TEST_F(WhatsAppAXTest, ASwitchTurnedOffIsALostPermissionAtTheNextFullRead) {
    ASSERT_TRUE(reader.snapshot());
    ax->trusted = false;
    ax->answersWhileUntrusted = true;
    clock->advance(0.1s);
    EXPECT_FALSE(reader.snapshot());
    EXPECT_EQ(reader.health(), Health::permissionLost);
    ax->trusted = true;
    EXPECT_TRUE(reader.snapshot());
    EXPECT_EQ(reader.health(), Health::ok);
}

TEST_F(WhatsAppAXTest, AQuitOrRestartedWhatsAppIsFoundAgain) {
    ASSERT_TRUE(reader.snapshot());
    workspace.terminate(whatsAppPid);
    ax->removeApplication(whatsAppPid);
    EXPECT_FALSE(reader.snapshot());
    EXPECT_EQ(reader.pid(), whatsAppPid);
    EXPECT_EQ(reader.failure(), "");

    workspace.launch(whatsAppPid + 1, whatsAppBundleIdentifier);
    ax->reparent(window, ax->addApplication(whatsAppPid + 1));
    clock->advance(1s);
    const auto found = reader.snapshot();
    ASSERT_TRUE(found) << reader.failure();
    EXPECT_EQ(reader.pid(), whatsAppPid + 1);
    EXPECT_EQ(found->chat, "Ana Lima");
}

TEST_F(WhatsAppAXTest, OfTwoChatTablesTheOneNamedLikeTheHeaderIsRead) {
    // Shares identifier and frame with the window's own table, so only the name can decide. It has
    // one bubble against five, which makes the count tell which table was read.
    const auto other = ax->add(pane, {.identifier = "ChatMessagesTableView", .description = "Messages with Team Lyon",
                                      .frame = QRectF(400, 50, 700, 740)});
    ax->add(other, {.description = voiceDescription(5, 8, 0), .frame = QRectF(400, 200, 700, 60)});
    EXPECT_EQ(reader.snapshot()->bubbles.size(), 5u);
    header->description = "Team Lyon";
    // Well past the 0.3 s between header checks, so the new name is seen by the next read.
    clock->advance(1s);
    EXPECT_EQ(reader.snapshot()->bubbles.size(), 1u);
}

TEST_F(WhatsAppAXTest, RowsThatCannotBeReadAreLeftOutAndReadNextTime) {
    rows[0]->unresponsive = true;
    auto first = reader.snapshot();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bubbles.size(), 4u);
    rows[0]->unresponsive = false;
    rows[2]->description.reset();  // a cached row whose description fails keeps its cell
    // The rows have not moved, so without this call their descriptions would not be asked for and
    // the failure of row 2 would never be met.
    reader.invalidateDescriptions();
    clock->advance(0.1s);
    ax->calls.clear();
    const auto second = reader.snapshot();
    EXPECT_EQ(ax->callsOf("AXDescription"), static_cast<int>(rows.size()));
    // Row 0 is back and row 2 kept its earlier cell, so all five bubbles are there.
    EXPECT_EQ(second->bubbles.size(), 5u);
}

TEST_F(WhatsAppAXTest, InDiagnosticModeEveryReadKeepsEveryDescription) {
    reader.debug = true;
    // The second read matters: the rows are cached by then, yet the list must again hold each of
    // them, and not twice.
    for (int read = 0; read < 2; ++read) {
        ASSERT_TRUE(reader.snapshot());
        ASSERT_EQ(reader.lastDescriptions().size(), rows.size());
        EXPECT_EQ(reader.lastDescriptions()[1].first, "Text message 1");
        EXPECT_EQ(reader.lastDescriptions()[1].second, QRectF(400, 180, 700, 60));
        clock->advance(0.1s);
    }
}

// Velocity: the content's movement over the last 80 ms, stopped by the second still read.
TEST_F(WhatsAppAXTest, VelocityFollowsTheLastEightyMillisecondsAndStopsOnTheSecondStillRead) {
    EXPECT_EQ(reader.updateVelocity(10), 0) << "no span yet";
    clock->advance(0.02s);
    EXPECT_EQ(reader.updateVelocity(10), 0) << "20 ms are not enough";
    clock->advance(0.02s);
    // At 40 ms the span runs from the first sample. Its own 10 points were covered before the span
    // began, so only the two later movements count: 20 points in 0.04 s, or 500 points per second.
    EXPECT_DOUBLE_EQ(reader.updateVelocity(10), 20 / 0.04);
    clock->advance(0.06s);  // the first sample is now 100 ms old
    // At 100 ms the window reaches back to 20 ms, where the second sample now opens the span. The
    // movements after it are 10 and 20, so 30 points in 0.08 s.
    EXPECT_DOUBLE_EQ(reader.updateVelocity(20), 30 / 0.08);
    clock->advance(0.01s);
    // At 110 ms the sample from 40 ms is the oldest left, and the movements after it are 20 and 0.
    // The next call is the second still one and gives 0 at once, although the window still holds
    // movement.
    EXPECT_DOUBLE_EQ(reader.updateVelocity(0), 20 / 0.07) << "a still read still averages over the window";
    clock->advance(0.01s);
    EXPECT_EQ(reader.updateVelocity(0), 0);
}

// A dragged window moves every row, but the content did not scroll.
TEST_F(WhatsAppAXTest, ADraggedWindowIsNoScroll) {
    ASSERT_TRUE(reader.snapshot());
    ASSERT_TRUE(reader.snapshot());
    for (const auto& node : {table, bar, header, composer}) InMemoryAccessibility::move(node, 50, 40);
    // Several reads, because a lone sample gives 0 for want of a span and would hide a drag that
    // was counted as scrolling.
    for (int step = 1; step <= 3; ++step) {
        clock->advance(0.03s);
        const auto tracked = reader.trackSnapshot();
        ASSERT_TRUE(tracked);
        EXPECT_EQ(tracked->velocity, 0);
        if (step == 1) {
            // The drag does move the bubbles on screen: 400 + 50 across and 120 + 40 down.
            EXPECT_EQ(tracked->bubbles.front().frame, QRectF(450, 160, 700, 60));
        }
    }
}

TEST_F(WhatsAppAXTest, WhatsAppIsFrontmostOnlyWhenItsApplicationHasTheFocus) {
    // WhatsApp is running, but nothing has been given the focus yet.
    EXPECT_FALSE(reader.isWhatsAppFrontmost());
    ax->focusedPid = whatsAppPid;
    EXPECT_TRUE(reader.isWhatsAppFrontmost());
    workspace.launch(777, "org.gnome.TextEditor");
    ax->addApplication(777);
    ax->focusedPid = 777;
    EXPECT_FALSE(reader.isWhatsAppFrontmost());
}

}  // namespace
}  // namespace quorvel
