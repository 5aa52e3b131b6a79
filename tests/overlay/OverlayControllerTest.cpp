/*
 * Runs the real OverlayController on a simulated WhatsApp window, a fixture chat database and fake
 * platform services, and checks when it reads the chat and which cards it shows. Events, ticks and
 * frames make the controller read through CountingSource; the cards from the fake factory and the
 * ids kept by FakeCardStates show the outcome. Tests advance the clock and fire the timers by
 * hand, but the chat's notes arrive while the event loop runs, so a test has to wait for the first
 * cards before it checks anything else.
 */
#include "core/chatwindow/AXTiming.h"
#include "core/overlay/OverlayController.h"
#include "platform/FakeInputMonitor.h"
#include "platform/FakeWindowList.h"
#include "platform/FakeWorkspaceNotifications.h"
#include "tests/overlay/OverlayControllerPeer.h"
#include "tests/support/Await.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FakeCardWindow.h"
#include "tests/support/FixtureDates.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualTimers.h"
#include "tests/support/TempDir.h"
#include "tests/support/WhatsAppWindow.h"
#include "tools/fixtures/ChatStoreBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using platform::InputEvent;
using test::waitUntil;

// Reports every note as queued, so a card's state never changes by itself during a test, and keeps
// the ids the controller last declared visible.
class FakeCardStates final : public CardStates {
public:
    NoteState state(const VoiceNote&) const override { return NoteState::queued(); }
    void setVisible(const std::vector<VoiceNote>& notes) override {
        // Each call replaces the list. An empty `visible` after the cards hide therefore means the
        // controller passed an empty list, not that it stayed silent.
        visible.clear();
        for (const auto& note : notes) visible.push_back(note.id);
    }
    void retranscribe(const VoiceNote&) override {}

    std::vector<std::string> visible;
};

// The reader, counting the reads the controller asks for.
class CountingSource final : public ChatAccessibilitySource {
public:
    // Keeps a reference only. The reader comes from the fixture's WhatsAppWindow base, which is
    // built before the fixture's members and destroyed after them.
    explicit CountingSource(WhatsAppAX& reader) : reader_(reader) {}
    std::int32_t pid() const override { return reader_.pid(); }
    ChatReaderHealth health() const override { return reader_.health(); }
    const std::string& failure() const override { return reader_.failure(); }
    bool isWhatsAppFrontmost() override { return reader_.isWhatsAppFrontmost(); }
    std::optional<ChatSnapshot> snapshot() override {
        ++fullReads;
        return reader_.snapshot();
    }
    // Passed on without counting, so `fullReads` tells a complete read from mere tracking.
    std::optional<ChatSnapshot> trackSnapshot() override { return reader_.trackSnapshot(); }
    void resetSearch() override { reader_.resetSearch(); }
    void invalidateDescriptions() override { reader_.invalidateDescriptions(); }

    int fullReads = 0;

private:
    WhatsAppAX& reader_;
};

// WhatsApp in front with "Ana Lima" open: five voice rows whose notes the chat database holds.
class OverlayControllerTest : public ::testing::Test, protected test::WhatsAppWindow {
protected:
    // The time zone is fixed before any row or message is made, so local times come out the same
    // on every machine. The controller is built last, once the fakes it takes are set up, and it
    // is not started here, so a test can still change rows or settings first.
    OverlayControllerTest() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        addSampleRows();
        fixtures::FixtureChat chat{"Ana Lima", "5511987654321@s.whatsapp.net", {}};
        // i takes 0, 2, 4, 6 and 8, which gives the five notes NOTE-0 to NOTE-8, one for each card
        // the tests expect.
        for (int i = 0; i < 10; i += 2) {
            chat.messages.push_back({"NOTE-" + std::to_string(i), false, test::tenthOfAugust(9, i), 10.0 + i, "Media/n.opus"});
        }
        chats.addChat(chat);
        ax->focusedPid = test::whatsAppPid;

        OverlayPlatform platform;
        platform.ax = source;
        platform.panelFactory = cards.factory();
        platform.workspace = &workspace;
        auto notificationSource = std::make_unique<platform::FakeWorkspaceNotifications>();
        // The plain pointer is taken before ownership moves into the platform and on to the
        // controller. The same goes for the input monitor and the window list: a test may use
        // these pointers only while the controller keeps the fakes.
        notifications = notificationSource.get();
        notifications->active = platform::RunningApplication{test::whatsAppPid, whatsAppBundleIdentifier};
        platform.notifications = std::move(notificationSource);
        auto monitorSource = std::make_unique<platform::FakeInputMonitor>();
        monitor = monitorSource.get();
        platform.inputMonitor = std::move(monitorSource);
        auto windowSource = std::make_unique<platform::FakeWindowList>();
        windowList = windowSource.get();
        platform.windowList = std::move(windowSource);
        platform.clock = clock;
        platform.timers = timers.factory();
        controller = std::make_unique<OverlayController>(WADatabase::init(chats.databasePath(), chats.mediaRoot()), states,
                                                         std::move(platform));
    }

    // Stops the controller while all the fixture's members still exist, before their destruction
    // begins.
    ~OverlayControllerTest() override { controller->stop(); }

    // Runs the event loop until that many cards exist and returns false if they don't come in
    // time, so the caller has to check the result.
    bool cardsShown(size_t count) {
        return waitUntil([&] { return OverlayControllerPeer::panels(*controller).size() == count; });
    }

    // A failed ASSERT leaves only this helper, not the test that called it; the test carries on
    // with its cards missing.
    void startWithCards() {
        controller->start();
        ASSERT_TRUE(cardsShown(5)) << "cards appear once the chat's notes are read";
    }

    test::LogCapture log;
    test::TempDir dir;
    fixtures::ChatStoreBuilder chats{dir / "container"};
    std::shared_ptr<CountingSource> source = std::make_shared<CountingSource>(reader);
    std::shared_ptr<FakeCardStates> states = std::make_shared<FakeCardStates>();
    test::FakeCardFactory cards;
    test::ManualTimers timers;
    platform::FakeWorkspaceNotifications* notifications = nullptr;
    platform::FakeInputMonitor* monitor = nullptr;
    platform::FakeWindowList* windowList = nullptr;
    // Declared last and so destroyed first, while the clock, timers and card factory it was given
    // are still there.
    std::unique_ptr<OverlayController> controller;
};

TEST_F(OverlayControllerTest, CardsAppearBesideTheVoiceRowsAndTheServiceLearnsWhichAreVisible) {
    startWithCards();
    EXPECT_TRUE(OverlayControllerPeer::isFront(*controller));
    EXPECT_TRUE(notifications->watched.contains(whatsAppBundleIdentifier));
    EXPECT_TRUE(monitor->running);
    EXPECT_EQ(OverlayControllerPeer::idleIntervalSeconds(*controller), 2);
    clock->advance(2s);
    OverlayControllerPeer::driveFrame(*controller);
    // The ids are compared as a list, so a wrong order fails as well as a missing note.
    EXPECT_EQ(states->visible, (std::vector<std::string>{"NOTE-0", "NOTE-2", "NOTE-4", "NOTE-6", "NOTE-8"}));
    for (const auto& [id, panel] : OverlayControllerPeer::panels(*controller)) EXPECT_TRUE(panel->isVisible()) << id;
}

// Profiling is chosen once per process, before the controller first looks: the environment is set
// ahead of the fixture.
struct ProfilingOn {
    ProfilingOn() { ::setenv("WA_PROFILE", "1", 1); }
};

// Base classes are constructed in the order they are listed. With the two swapped, the fixture
// would build its controller before WA_PROFILE is set.
class ProfiledOverlayControllerTest : private ProfilingOn, public OverlayControllerTest {};

// The "tick" figure timed the whole update, so the reads inside it were counted twice in the totals.
TEST_F(ProfiledOverlayControllerTest, TheProfileCountsUpdatesWithoutTimingThem) {
    if (!AXTiming::enabled()) GTEST_SKIP() << "an earlier test in this process looked at the profile without WA_PROFILE";
    startWithCards();
    // Several full reads, so that some are counted even if the summary line starts a new window.
    for (int update = 0; update < 3; ++update) {
        clock->advance(2s);
        OverlayControllerPeer::driveFrame(*controller);
    }
    const auto ticks = AXTiming::totals("tick");
    EXPECT_GT(ticks.count, 0);
    EXPECT_EQ(ticks.nanoseconds, 0) << "an update is counted, its reads are timed under their own labels";
}

TEST_F(OverlayControllerTest, AClickReadsAtOnceAndTwiceMoreAsTheChatSettles) {
    startWithCards();
    // A step of 0.05 s is far below the 2 s idle interval, so a read that follows is owed to the
    // input and not to the time gone by.
    clock->advance(0.05s);
    // `++reads` demands exactly one more read each time. The click, Page Down and the shortcut add
    // one each, the ordinary key none, and the two settle checks one each: five in all.
    int reads = source->fullReads;
    monitor->send({InputEvent::Type::leftMouseUp});
    EXPECT_EQ(source->fullReads, ++reads);
    clock->advance(0.05s);
    monitor->send({InputEvent::Type::keyDown, platform::InputKey::pageDown});
    EXPECT_EQ(source->fullReads, ++reads);
    monitor->send({InputEvent::Type::keyDown, platform::InputKey::other});
    EXPECT_EQ(source->fullReads, reads) << "an ordinary key changes nothing";
    // The last field marks a modifier held down; it alone sets this event apart from the ordinary
    // key above.
    monitor->send({InputEvent::Type::keyDown, platform::InputKey::other, true});
    EXPECT_EQ(source->fullReads, ++reads) << "a shortcut acts like a click";
    // The second click replaced the first one's pending checks.
    EXPECT_EQ(timers.fire(250ms), 1);
    EXPECT_EQ(source->fullReads, ++reads);
    EXPECT_EQ(timers.fire(750ms), 1);
    EXPECT_EQ(source->fullReads, ++reads);
}

// No input comes with it: the window's frame events alone tell of the narrower chat.
TEST_F(OverlayControllerTest, AWindowResizedByItsProgramIsReadAndLaidOutAgainAtOnce) {
    // The bubbles get a known width before the start, so that the table's width alone decides
    // whether a card fits beside them.
    for (const auto& row : rows) row->frame->setWidth(300);
    startWithCards();
    const auto compactCards = [&] {
        return std::count_if(OverlayControllerPeer::panels(*controller).begin(), OverlayControllerPeer::panels(*controller).end(),
                             [](const auto& entry) { return entry.second->model().compact(); });
    };
    ASSERT_EQ(compactCards(), 0) << "room beside the bubbles";

    // A table 400 wide leaves at most 100 beside a bubble of 300, too little for a full card.
    table->frame->setWidth(400);
    clock->advance(0.05s);
    int reads = source->fullReads;
    emit notifications->didChangeActiveWindowFrame();
    EXPECT_EQ(source->fullReads, ++reads);
    EXPECT_EQ(compactCards(), 5) << "badges by the bubbles";

    notifications->activate(platform::RunningApplication{777, "org.gnome.TextEditor"});
    // Counted anew after the switch of application, so that a read the switch itself might cause
    // is not blamed on the frame event.
    reads = source->fullReads;
    emit notifications->didChangeActiveWindowFrame();
    EXPECT_EQ(source->fullReads, reads) << "another application's window";
}

// Raw input reaches us from every window, our cards' too: a click on a card is the card's own.
TEST_F(OverlayControllerTest, AClickOnOneOfOurCardsIsNoInputToTheChat) {
    startWithCards();
    clock->advance(0.05s);
    const int reads = source->fullReads;
    // The frame is where the card really lies, so its centre is a point that must be recognised as
    // the card's own.
    const auto card = OverlayControllerPeer::panels(*controller).begin()->second->frame();
    monitor->send({InputEvent::Type::leftMouseUp, platform::InputKey::other, false, card.center()});
    EXPECT_EQ(source->fullReads, reads);
    EXPECT_EQ(timers.fire(250ms), 0) << "no settle reads";
    // This point lies outside every card and shows that the read was withheld because of the
    // position, not because clicks with a position are ignored.
    monitor->send({InputEvent::Type::leftMouseUp, platform::InputKey::other, false, QPointF(-100, -100)});
    EXPECT_EQ(source->fullReads, reads + 1) << "a click elsewhere";
}

TEST_F(OverlayControllerTest, SixFailedReadsKeepTheCardsAndTheSeventhHidesThem) {
    startWithCards();
    // From here on reading the chat fails, although WhatsApp stays in front and its window stays
    // open.
    table->unresponsive = true;
    for (int miss = 1; miss <= 7; ++miss) {
        clock->advance(2s);
        OverlayControllerPeer::tick(*controller);
        // Checked after every miss: the five cards must survive misses 1 to 6, 2 s apart, and be
        // gone right after miss 7.
        EXPECT_EQ(OverlayControllerPeer::panels(*controller).size(), miss < 7 ? 5u : 0u) << miss;
    }
    EXPECT_NE(log.text().find("no snapshot (1): "), std::string::npos);
    table->unresponsive = false;
    clock->advance(10s);
    OverlayControllerPeer::tick(*controller);
    // The cards are expected straight after the tick, without the wait for the database that the
    // start needs.
    EXPECT_EQ(OverlayControllerPeer::panels(*controller).size(), 5u);
}

TEST_F(OverlayControllerTest, APermissionLossAndALayoutChangeAreEachReportedOnce) {
    startWithCards();
    ax->trusted = false;
    // Four failed reads in a row must leave a single line in the log, which is counted at the end
    // of the test.
    for (int read = 0; read < 4; ++read) {
        clock->advance(10s);
        OverlayControllerPeer::tick(*controller);
    }
    EXPECT_EQ(controller->compatibilityIssue(), OverlayController::CompatibilityIssue::accessibilityLost);
    ax->trusted = true;
    clock->advance(10s);
    OverlayControllerPeer::tick(*controller);
    // One good read clears the issue, so the layout change below starts from a clean state.
    EXPECT_EQ(controller->compatibilityIssue(), std::nullopt);

    // An update renamed WhatsApp's views: only the decoy table inside the chat list is recognisable.
    ax->remove(pane);
    chatList->identifier = "Renamed";
    clock->advance(20s);
    // The first read of the unknown layout starts the 5 s; the next tick comes 4.9 s into them.
    OverlayControllerPeer::tick(*controller);
    clock->advance(4.9s);
    OverlayControllerPeer::tick(*controller);
    EXPECT_EQ(controller->compatibilityIssue(), std::nullopt) << "4.9 s of an unknown layout is not reported";
    // The three ticks fall 5.0, 5.1 and 5.2 s after the first unknown read. They step over the
    // limit and then past it, so a second report would show up in the count below.
    for (int read = 0; read < 3; ++read) {
        clock->advance(0.1s);
        OverlayControllerPeer::tick(*controller);
    }
    EXPECT_EQ(controller->compatibilityIssue(), OverlayController::CompatibilityIssue::whatsAppLayoutChanged);
    // Taken once at the end, so both counts cover the whole test, including the reads after an
    // issue was already known.
    const auto text = log.text();
    const auto count = [&](const std::string& line) {
        size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Accessibility permission lost"), 1u);
    EXPECT_EQ(count("WhatsApp accessibility layout appears to have changed; transcripts paused"), 1u);
}

TEST_F(OverlayControllerTest, CardsHideWhenWhatsAppLosesTheFrontOrTheUserTurnsThemOff) {
    startWithCards();
    // The checks that follow do not wait: hiding the cards, clearing the visible notes and
    // stopping the input monitor must all happen within the notification.
    notifications->activate(platform::RunningApplication{777, "org.gnome.TextEditor"});
    EXPECT_FALSE(OverlayControllerPeer::isFront(*controller));
    EXPECT_TRUE(OverlayControllerPeer::panels(*controller).empty());
    EXPECT_TRUE(states->visible.empty());
    EXPECT_FALSE(monitor->running);
    // WhatsApp still runs behind the other application, so it is still watched, only less often.
    // Turning the overlay off or the end of WhatsApp brings the interval to 0 instead.
    EXPECT_EQ(OverlayControllerPeer::idleIntervalSeconds(*controller), 5);

    notifications->activate(platform::RunningApplication{test::whatsAppPid, whatsAppBundleIdentifier});
    EXPECT_TRUE(cardsShown(5));

    controller->setEnabled(false);
    EXPECT_TRUE(OverlayControllerPeer::panels(*controller).empty());
    EXPECT_FALSE(monitor->running);
    EXPECT_EQ(OverlayControllerPeer::idleIntervalSeconds(*controller), 0);
    controller->setEnabled(true);
    EXPECT_TRUE(cardsShown(5));

    // Sent while the cards are showing and the overlay is on, so the end of the process is the
    // only reason left for them to go.
    emit notifications->didTerminateApplication(platform::RunningApplication{test::whatsAppPid, whatsAppBundleIdentifier});
    EXPECT_TRUE(OverlayControllerPeer::panels(*controller).empty());
    EXPECT_EQ(OverlayControllerPeer::idleIntervalSeconds(*controller), 0);
}

// A photo viewer of WhatsApp's over the chat: only the next full read may show the cards again.
TEST_F(OverlayControllerTest, ACoveredChatStaysCoveredThroughUpdatesThatAreNotFullReads) {
    startWithCards();
    // Asked of the reader directly, past the counting source and the controller, just to learn the
    // rectangles of the window and the table.
    const auto read = reader.snapshot();
    ASSERT_TRUE(read && read->windowFrame);
    // The first entry is the viewer, a second window of the same process exactly over the chat's
    // table; the other is the chat's own window.
    windowList->windows = {{test::whatsAppPid, read->table, 0}, {test::whatsAppPid, *read->windowFrame, 0}};
    clock->advance(2s);
    OverlayControllerPeer::tick(*controller);
    ASSERT_TRUE(OverlayControllerPeer::panels(*controller).empty()) << "the full read finds the chat covered";

    // Three ways to an update without a full read: a transcription's change, a click on a card and
    // an early tick.
    const std::function<void()> updates[] = {
        [&] { controller->onTranscriptionChange(); },
        [&] { OverlayControllerPeer::toggle(*controller, "NOTE-2"); },
        [&] { OverlayControllerPeer::tick(*controller); },
    };
    for (const auto& update : updates) {
        // Three steps of 0.2 s make 0.6 s since the full read, well within the 2 s after which the
        // next one is expected.
        clock->advance(0.2s);
        update();
        QCoreApplication::processEvents();  // the pass a toggle or a transcription asks for
        EXPECT_TRUE(OverlayControllerPeer::panels(*controller).empty());
    }
    // Only the chat's own window is left, and 2 s later the tick reads in full and finds the table
    // uncovered.
    windowList->windows = {{test::whatsAppPid, *read->windowFrame, 0}};
    clock->advance(2s);
    OverlayControllerPeer::tick(*controller);
    EXPECT_EQ(OverlayControllerPeer::panels(*controller).size(), 5u) << "the viewer closed";
}

// With WhatsApp's window active, nothing the accessibility bus says takes the cards away: no
// application there is ACTIVE while our own tray menu is open or a hung one stops the answer.
TEST_F(OverlayControllerTest, TheActiveWindowAloneDecidesThatWhatsAppIsInFront) {
    startWithCards();
    // The accessibility side now names no focused application, while the active window reported by
    // the notifications is still WhatsApp's.
    ax->focusedPid.reset();
    const int calls = ax->totalCalls();
    for (int recheck = 0; recheck < 3; ++recheck) {
        // Three steps of 2.5 s give the controller 7.5 s in which it could change its mind about
        // the front.
        clock->advance(2.5s);
        OverlayControllerPeer::driveFrame(*controller);
    }
    EXPECT_TRUE(OverlayControllerPeer::isFront(*controller));
    EXPECT_EQ(OverlayControllerPeer::panels(*controller).size(), 5u);
    // Covers the test from its start: the question must not be asked even once, not merely be
    // ignored when answered.
    EXPECT_EQ(ax->callsOf("AXFocusedApplication"), 0);
    EXPECT_GT(ax->totalCalls(), calls) << "the chat is still read";

    // Turned off and on from the menu: shown again at once.
    controller->setEnabled(false);
    const int reads = source->fullReads;
    controller->setEnabled(true);
    // Exactly one read, made inside setEnabled and not at some later tick.
    EXPECT_EQ(source->fullReads, reads + 1);
    EXPECT_TRUE(cardsShown(5));
}

}  // namespace
}  // namespace quorvel
