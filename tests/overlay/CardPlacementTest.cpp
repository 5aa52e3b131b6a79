/*
 * Drives the overlay's placement code with made-up bubbles and fake card windows, and checks where
 * cards go, which of them show, how they stack and when they are reused. PlacementRig wires a
 * controller to the fakes; noteShownAt makes a note and the bubble that belongs to it, and
 * snapshotOf turns such pairs into what the overlay would read from the chat. Tests mostly call
 * layoutCards themselves through the peer, because the pass that a toggle asks for waits for the
 * event loop. Results are read from the fake windows and from the list of visible notes that the
 * placement reports.
 */
#include "core/overlay/CardText.h"
#include "core/overlay/OverlayController.h"
#include "platform/FakeWindowList.h"
#include "tests/support/FakeCardWindow.h"
#include "tests/support/TempDir.h"
#include "tests/overlay/OverlayControllerPeer.h"
#include "tests/support/WhatsAppWindow.h"
#include "tools/fixtures/ChatStoreBuilder.h"

#include <QCoreApplication>
#include <QPointer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Answers with what a test put into states and records what the overlay reports back. A note
// without an entry is queued.
class FakeCardStates final : public CardStates {
public:
    NoteState state(const VoiceNote& note) const override {
        const auto found = states.find(note.id);
        return found == states.end() ? NoteState::queued() : found->second;
    }
    void setVisible(const std::vector<VoiceNote>& notes) override {
        // Each report replaces the one before, so visible holds the notes of the latest pass only.
        visible.clear();
        for (const auto& note : notes) visible.push_back(note.id);
        ++visibleReports;
    }
    void retranscribe(const VoiceNote& note) override { retranscribed.push_back(note.id); }

    std::map<std::string, NoteState> states;
    std::vector<std::string> visible;
    int visibleReports = 0;
    std::vector<std::string> retranscribed;
};

// A note of "Ana Lima" sent or received `minute` minutes after a quarter past three hours ago (UTC,
// the zone of these tests), and the bubble that shows it.
struct NoteAndBubble {
    VoiceNote note;
    VoiceBubble bubble;
};

// The pair has to agree in sender, time and duration, since the bubble is built by parsing a
// description and not from the note. Different minutes give different ids, times and durations, so
// several notes can be told apart in one chat.
NoteAndBubble noteShownAt(int minute, bool fromMe, const QRectF& frame) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Starting at a full hour plus 15 minutes keeps minutes 0 to 44 within the same hour. At 12:40
    // the start is 9:15, so minute 5 gives a note at 9:20 that lasts 15 seconds.
    const auto start = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now()) - 3h + 15min;
    VoiceNote note;
    note.id = "NOTE-" + std::to_string(minute) + (fromMe ? "-SENT" : "-RECEIVED");
    note.chat = "Ana Lima";
    note.fromMe = fromMe;
    note.date = start + std::chrono::minutes(minute);
    note.duration = 10 + minute;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(note.date);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    const std::string time = std::to_string(parts.tm_hour) + ":" + (parts.tm_min < 10 ? "0" : "") + std::to_string(parts.tm_min);
    const auto description = std::string(fromMe ? "Your voice message" : "Voice message") + ", Duration: " +
                             std::to_string(10 + minute) + " seconds, " + time;
    auto bubble = parseBubble(description, frame, QRectF(100, 0, 800, 800));
    // A function that returns a value cannot use ASSERT, so a description that does not parse is
    // reported here and an empty bubble is returned.
    EXPECT_TRUE(bubble) << description;
    return {note, bubble.value_or(VoiceBubble{})};
}

// The table spans x 100…900; rows are visible between y 60 (under the bar) and 760 (the composer).
struct PlacementRig {
    PlacementRig() {
        OverlayPlatform platform;
        // The empty owner makes this a shared_ptr that does not own the reader: it belongs to
        // window, which therefore has to outlive the controller.
        platform.ax = std::shared_ptr<ChatAccessibilitySource>(std::shared_ptr<void>{}, &window.reader);
        platform.panelFactory = cards.factory();
        controller = std::make_unique<OverlayController>(WADatabase::init(chats.databasePath(), chats.mediaRoot()),
                                                         states, std::move(platform));
    }

    // Also refills notes to match the bubbles. Callers pass notes to the same layoutCards call and
    // rely on this side effect.
    ChatSnapshot snapshotOf(const std::vector<NoteAndBubble>& shown) {
        ChatSnapshot snapshot;
        snapshot.chat = "Ana Lima";
        snapshot.table = QRectF(100, 0, 800, 800);
        snapshot.visibleTop = 60;
        snapshot.visibleBottom = 760;
        notes.clear();
        for (const auto& entry : shown) {
            snapshot.bubbles.push_back(entry.bubble);
            notes.push_back(entry.note);
        }
        return snapshot;
    }

    // Null when the note has no card at the moment. The cast holds because the controller gets its
    // panels from the fake factory.
    test::FakeCardWindow* card(const std::string& id) {
        const auto found = OverlayControllerPeer::panels(*controller).find(id);
        return found == OverlayControllerPeer::panels(*controller).end() ? nullptr : static_cast<test::FakeCardWindow*>(found->second.get());
    }

    test::TempDir dir;
    fixtures::ChatStoreBuilder chats{dir / "container"};
    test::WhatsAppWindow window;
    std::shared_ptr<FakeCardStates> states = std::make_shared<FakeCardStates>();
    test::FakeCardFactory cards;
    std::vector<VoiceNote> notes;
    // Declared last so that it is destroyed first, while the reader and the fakes it uses still
    // exist.
    std::unique_ptr<OverlayController> controller;
};

class CardPlacementTest : public ::testing::Test, protected PlacementRig {};

TEST_F(CardPlacementTest, CardsGoBesideBelowOrAsABadgeByTheRoomTheBubbleLeaves) {
    const double line = cardLineHeight();
    const std::string transcribing = "Transcribing\u2026";
    struct Case {
        const char* name;
        bool fromMe;
        QRectF bubble;
        bool expanded;
        std::function<QRectF()> expected;
        bool compact;
    };
    // The room is what lies between the bubble and the table's edge, less 22 points. A bubble
    // ending at 700 leaves 900 - 700 - 22 = 178, enough for a card; one ending at 729 leaves 149,
    // which gives a badge at 729 + 8 = 737.
    const std::vector<Case> cases = {
        {"room 178 gives a card 178 wide, 8 right of the bubble", false, QRectF(250, 300, 450, 60), false,
         [&] {
             // 330 is the bubble's middle, 300 + 60 / 2, and the card is centred on it.
             const double h = std::min(cardTextHeight(transcribing, true, 178), 3 * line + 2) + 16;
             return QRectF(708, 330 - h / 2, 178, h);
         },
         false},
        {"room 149 gives a badge", false, QRectF(250, 300, 479, 60), false, [] { return QRectF(737, 318, 24, 24); }, true},
        {"a sent note with 400 points on its left: 340 wide, ending 8 left of it", true, QRectF(500, 300, 300, 60), false,
         [&] {
             // The room would be 500 - 100 - 22 = 378, but a card is at most 340 wide. Its left
             // edge is then 500 - 8 - 340 = 152.
             const double h = std::min(cardTextHeight(transcribing, true, 340), 3 * line + 2) + 16;
             return QRectF(152, 330 - h / 2, 340, h);
         },
         false},
        {"a card taller than its bubble is top-aligned", false, QRectF(250, 300, 450, 20), false,
         [&] {
             // Centring on the middle at 310 would put the top of this card above its 20-point
             // bubble, so it starts at the bubble's top instead.
             const double h = std::min(cardTextHeight(transcribing, true, 178), 3 * line + 2) + 16;
             return QRectF(708, 300, 178, h);
         },
         false},
        {"an expanded badge goes below its bubble, as wide as the bubble", false, QRectF(250, 300, 480, 60), true,
         [&] { return QRectF(250, 364, 480, std::min(cardTextHeight(transcribing, true, 480) + 36, 420.0)); }, true},
        {"an expanded card is clamped to end at the composer", false, QRectF(250, 720, 450, 30), true,
         [&] {
             // Starting at the bubble's top, 720, the card would run past 760, so it is moved up
             // until its lower edge is there.
             const double h = std::min(cardTextHeight(transcribing, true, 178) + 36, 420.0);
             return QRectF(708, 760 - h, 178, h);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate rig for each case, so cards and expanded notes of earlier cases have no
        // influence.
        PlacementRig fixture;
        auto shown = noteShownAt(5, c.fromMe, c.bubble);
        if (c.expanded) {
            // The first pass creates the collapsed card that is then toggled. The event loop does
            // not run in between, so the pass below is the one that applies the expansion.
            OverlayControllerPeer::placer(*fixture.controller).layoutCards(fixture.snapshotOf({shown}), fixture.notes, false);
            OverlayControllerPeer::toggle(*fixture.controller, shown.note.id);  // its pass waits for the event loop
        }
        OverlayControllerPeer::placer(*fixture.controller).layoutCards(fixture.snapshotOf({shown}), fixture.notes, false);
        auto* placed = fixture.card(shown.note.id);
        ASSERT_TRUE(placed);
        EXPECT_EQ(placed->cardFrame, c.expected());
        // Compact tells how much room there is beside the bubble and stays true when a badge is
        // expanded; the two flags are independent.
        EXPECT_EQ(placed->model().compact(), c.compact);
        EXPECT_EQ(placed->model().expanded(), c.expanded);
    }
}

TEST_F(CardPlacementTest, ACardShowsOnlyWhereAtLeastSixPointsOfItAreVisible) {
    // A badge is 24 high and centred on the bubble: the bubble's centre decides how much shows.
    for (const auto& [centre, shows] : std::vector<std::pair<double, bool>>{{53, false}, {54, true}, {767, false}, {766, true}}) {
        SCOPED_TRACE(centre);
        // The width of 479 leaves room for a badge only. With its centre at 54 the badge spans 42
        // to 66 and shows 6 points below the limit at 60; at 53 it shows 5. At the bottom, 766
        // gives 754 to 778 with 6 points above 760, and 767 gives 5.
        auto shown = noteShownAt(5, false, QRectF(250, centre - 30, 479, 60));
        // Removes the card of the previous round, so that whatever is found afterwards comes from
        // this pass.
        OverlayControllerPeer::hideAll(*controller);
        OverlayControllerPeer::placer(*controller).layoutCards(snapshotOf({shown}), notes, false);
        const auto* placed = card(shown.note.id);
        EXPECT_EQ(placed != nullptr, shows);
        if (placed) {
            EXPECT_EQ(std::min(placed->visibleFrame.height(), 24.0), 6.0);
        }
    }
}

TEST_F(CardPlacementTest, ThePredictionLeadsTheContentAndDecays) {
    std::vector<double> at1000;
    for (int i = 0; i < 3; ++i) {
        OverlayControllerPeer::placer(*controller).predict(1000);
        at1000.push_back(OverlayControllerPeer::placer(*controller).predicted());
    }
    // Each step goes half of the way to 22: from 0 to 11, then 16.5, then 19.25.
    EXPECT_EQ(at1000, (std::vector<double>{11, 16.5, 19.25}));
    // At twice the speed the prediction stops at 24 instead of doubling. With a gap that halves
    // each time, thirty steps bring it far within the tolerance.
    for (int i = 0; i < 30; ++i) OverlayControllerPeer::placer(*controller).predict(2000);
    EXPECT_NEAR(OverlayControllerPeer::placer(*controller).predicted(), 24, 1e-6);
    // At a speed as low as 60 the prediction halves towards zero. After 0.75 the next half would
    // be 0.375, but it drops to exactly 0 and stays there, so the decay comes to an end.
    for (const double expected : {12.0, 6.0, 3.0, 1.5, 0.75, 0.0, 0.0}) {
        OverlayControllerPeer::placer(*controller).predict(60);
        EXPECT_NEAR(OverlayControllerPeer::placer(*controller).predicted(), expected, 1e-6);
    }
}

TEST_F(CardPlacementTest, TheExpandedCardStaysOnTopAndAtMostEightCardsArePooled) {
    std::vector<NoteAndBubble> shown;
    // Rows of 60 points, 64 apart: the last one runs from 646 to 706, so the ten bubbles lie
    // between the visible limits of 60 and 760.
    for (int i = 0; i < 10; ++i) shown.push_back(noteShownAt(i, false, QRectF(150, 70 + 64 * i, 300, 60)));
    OverlayControllerPeer::placer(*controller).layoutCards(snapshotOf(shown), notes, true);
    EXPECT_EQ(states->visible.size(), 10u);
    ASSERT_EQ(OverlayControllerPeer::panels(*controller).size(), 10u);
    OverlayControllerPeer::toggle(*controller, shown[3].note.id);  // its pass waits for the event loop
    OverlayControllerPeer::placer(*controller).layoutCards(snapshotOf(shown), notes, false);
    // A higher raisedAt means raised later, so the expanded card needs a higher value than the
    // other nine to be on top.
    const int expandedRaise = card(shown[3].note.id)->raisedAt;
    for (const auto& [id, panel] : OverlayControllerPeer::panels(*controller)) {
        if (id != shown[3].note.id) {
            EXPECT_LT(static_cast<test::FakeCardWindow*>(panel.get())->raisedAt, expandedRaise);
        }
    }

    // A new collapsed card over the expanded one: the expanded card is raised again.
    shown.push_back(noteShownAt(30, false, QRectF(150, 300, 300, 60)));
    // The expanded card's bubble spans 262 to 322 and the new one starts at 300, so their cards
    // compete for the same place. Showing a new window raises it, which is why the order has to be
    // restored in the same pass.
    OverlayControllerPeer::placer(*controller).layoutCards(snapshotOf(shown), notes, false);
    EXPECT_GT(card(shown[3].note.id)->raisedAt, card(shown.back().note.id)->raisedAt);

    OverlayControllerPeer::hideAll(*controller);
    // Eleven cards are hidden, but the pool keeps eight; the other three are destroyed and have to
    // be made anew below.
    EXPECT_EQ(OverlayControllerPeer::placer(*controller).pooledPanels(), 8u);
    EXPECT_TRUE(states->visible.empty());
    const int made = *cards.made;
    OverlayControllerPeer::placer(*controller).layoutCards(snapshotOf(shown), notes, false);
    EXPECT_EQ(*cards.made, made + 3) << "eight of the eleven cards come from the pool";
}

// Ten cards and no WhatsApp in front: the pass after a click hides them all, and with the pool full
// the last ones recycled are destroyed. The clicked card must outlive its own click.
TEST_F(CardPlacementTest, AClickRunsThePassAfterItsHandlerSoItsOwnCardOutlivesIt) {
    std::vector<NoteAndBubble> shown;
    for (int i = 0; i < 10; ++i) shown.push_back(noteShownAt(i, false, QRectF(150, 70 + 64 * i, 300, 60)));
    OverlayControllerPeer::placer(*controller).layoutCards(snapshotOf(shown), notes, true);
    ASSERT_EQ(OverlayControllerPeer::panels(*controller).size(), 10u);
    // The last card in map order, so that it is among the two of ten that no longer fit in the
    // pool. The QPointer turns null when the model is destroyed, which makes its lifetime visible
    // to the test.
    QPointer<CardModel> clicked(&OverlayControllerPeer::panels(*controller).rbegin()->second->model());
    clicked->onToggle();
    EXPECT_TRUE(clicked) << "destroyed inside its own click handler";
    EXPECT_EQ(OverlayControllerPeer::panels(*controller).size(), 10u);
    // Runs the pass that the click queued.
    QCoreApplication::processEvents();
    EXPECT_TRUE(OverlayControllerPeer::panels(*controller).empty()) << "the pass ran afterwards";
    EXPECT_FALSE(clicked);
}

TEST_F(CardPlacementTest, AnotherWhatsAppWindowCoveringMostOfTheChatOccludesIt) {
    // A borrowed pointer to the list that the controller owns after the move below; it lets the
    // test change the windows between calls and is valid only as long as this controller.
    platform::FakeWindowList* list = nullptr;
    {
        OverlayPlatform platform;
        platform.ax = std::shared_ptr<ChatAccessibilitySource>(std::shared_ptr<void>{}, &window.reader);
        platform.panelFactory = cards.factory();
        auto windows = std::make_unique<platform::FakeWindowList>();
        list = windows.get();
        platform.windowList = std::move(windows);
        // Replaces the rig's controller, which was made without a window list.
        controller = std::make_unique<OverlayController>(WADatabase::init(chats.databasePath(), chats.mediaRoot()), states,
                                                         std::move(platform));
    }
    ASSERT_TRUE(window.reader.snapshot());  // learns WhatsApp's pid
    const QRectF chatWindow(100, 50, 1000, 800);
    const QRectF table(400, 50, 700, 740);
    struct Case {
        const char* name;
        std::vector<platform::ListedWindow> windows;
        bool occluded;
    };
    const auto pid = test::whatsAppPid;
    // Windows are listed from front to back, and only those before the chat's own window can cover
    // it. The table is 700 wide, so 350 covers half of it and 210 covers 30 %. In the third case
    // the frame differs by 3, 4 and 3 points and still counts as the chat window, so the one
    // behind it is not considered.
    const std::vector<Case> cases = {
        {"a photo viewer over 50 % of the table", {{pid, QRectF(400, 50, 350, 740), 0}, {pid, chatWindow, 0}}, true},
        {"a small window over 30 %", {{pid, QRectF(400, 50, 210, 740), 0}, {pid, chatWindow, 0}}, false},
        {"the chat's own window first, within 4 points", {{pid, QRectF(103, 46, 1000, 803), 0}, {pid, QRectF(400, 50, 700, 740), 0}}, false},
        {"another application's window", {{pid + 1, table, 0}, {pid, chatWindow, 0}}, false},
        {"a panel layer", {{pid, table, 3}, {pid, chatWindow, 0}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        list->windows = c.windows;
        EXPECT_EQ(OverlayControllerPeer::isChatOccluded(*controller, chatWindow, table), c.occluded);
    }
    list->windows.reset();
    EXPECT_FALSE(OverlayControllerPeer::isChatOccluded(*controller, chatWindow, table)) << "no list, no occlusion";
}

}  // namespace
}  // namespace quorvel
