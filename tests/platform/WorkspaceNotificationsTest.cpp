/*
 * Drives X11WorkspaceNotifications from two sides: real windows on the fixture's X server decide
 * what is active, and a FakeWorkspace decides which processes are known applications. Each signal
 * is turned into a line of text in one shared vector, so a test compares a whole sequence of
 * events, order included. Tests create their windows and starting state first, then call open(),
 * then make changes and wait for the vector to grow. Short extra runs of the event loop give
 * unwanted announcements time to show up.
 */
#include "platform/FakeWorkspace.h"
#include "platform/X11WorkspaceNotifications.h"
#include "tests/support/EventLoop.h"
#include "tests/support/X11Client.h"
#include "tests/support/X11Server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <unistd.h>

// Xlib's macros break Qt headers that come after it.
#include <X11/Xlib.h>

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;

const std::string whatsApp = "net.whatsapp.WhatsApp";

// An absent application becomes "none", so a signal that reports no application still leaves an
// entry to compare.
std::string describe(const std::optional<RunningApplication>& application) {
    return application ? application->bundleIdentifier + " " + std::to_string(application->pid) : "none";
}

class WorkspaceNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.error(), "");
        ASSERT_TRUE(client.connected());
    }

    void open(std::chrono::milliseconds pollInterval = 1s, std::chrono::milliseconds noWindowSettleTime = 150ms) {
        notifications = X11WorkspaceNotifications::open(workspace, server.name().c_str(), pollInterval, noWindowSettleTime);
        ASSERT_NE(notifications, nullptr);
        // The connections are made after opening, so `seen` holds only what is announced from then
        // on; tests read the state found at opening through activeApplication().
        auto* source = notifications.get();
        QObject::connect(source, &WorkspaceNotifications::didActivateApplication,
                         [this](auto application) { seen.push_back("activated " + describe(application)); });
        QObject::connect(source, &WorkspaceNotifications::didLaunchApplication,
                         [this](auto application) { seen.push_back("launched " + describe(application)); });
        QObject::connect(source, &WorkspaceNotifications::didTerminateApplication,
                         [this](auto application) { seen.push_back("terminated " + describe(application)); });
        QObject::connect(source, &WorkspaceNotifications::didChangeActiveWindowFrame, [this] { seen.push_back("frame"); });
    }

    bool seenCount(size_t count) {
        // Satisfied by more events than asked for, so the tests compare the exact contents
        // afterwards.
        return test::waitUntil([&] { return seen.size() >= count; }, 5s);
    }

    // `notifications` is opened on the server and the workspace, so it is declared after both and
    // destroyed before them.
    test::X11Server server;
    test::X11Client client{server.name()};
    FakeWorkspace workspace;
    std::unique_ptr<X11WorkspaceNotifications> notifications;
    std::vector<std::string> seen;
};

TEST_F(WorkspaceNotificationsTest, ActivationFollowsTheActiveWindowsProcess) {
    workspace.launch(4401, whatsApp);
    workspace.launch(4402, "org.example.Other");
    const auto chat = client.create({.pid = 4401, .geometry = {100, 100, 300, 200}});
    const auto secondChat = client.create({.pid = 4401, .geometry = {150, 150, 300, 200}});
    const auto other = client.create({.pid = 4402, .geometry = {200, 200, 300, 200}});
    const auto unknown = client.create({.pid = 4403, .geometry = {250, 250, 300, 200}});
    ASSERT_TRUE(chat && secondChat && other && unknown);
    // Pid 4403 was never launched in the workspace, so its window belongs to no known application.
    // Making it active before opening turns the first step, to `chat`, into a real change.
    ASSERT_TRUE(server.xdotool({"windowactivate", "--sync", QString::number(unknown)}));
    open();

    // A second window of the same process is no new activation.
    const struct {
        unsigned long window;
        // A running total, not a count per step: it stays at 1 for `secondChat`, because pid 4401
        // is already the active one.
        size_t seenAfter;
    } steps[] = {{chat, 1}, {secondChat, 1}, {other, 2}, {unknown, 3}, {chat, 4}};
    for (const auto& step : steps) {
        ASSERT_TRUE(server.xdotool({"windowactivate", "--sync", QString::number(step.window)}));
        EXPECT_TRUE(seenCount(step.seenAfter));
        // Time to announce what it should not, before the next change hides it.
        test::processEventsFor(100ms);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"activated net.whatsapp.WhatsApp 4401", "activated org.example.Other 4402",
                                              "activated none", "activated net.whatsapp.WhatsApp 4401"}));
    EXPECT_EQ(describe(notifications->activeApplication()), "net.whatsapp.WhatsApp 4401");
}

TEST_F(WorkspaceNotificationsTest, NoActiveWindowCountsOnlyOnceItLasts) {
    workspace.launch(4601, whatsApp);
    const auto chat = client.create({.pid = 4601, .geometry = {100, 100, 300, 200}});
    ASSERT_TRUE(chat);
    ASSERT_TRUE(server.xdotool({"windowactivate", "--sync", QString::number(chat)}));
    // Long enough that the passage below never outlasts it, even on a loaded machine.
    open(1s, 1s);

    // Zero is how a window manager publishes that no window is active. The gap lasts about 100 ms,
    // well under the settle time of one second.
    client.setRootWindows("_NET_ACTIVE_WINDOW", {0});
    test::processEventsFor(100ms);
    client.setRootWindows("_NET_ACTIVE_WINDOW", {chat});
    // Runs past the settle time, so a pending "none" that the window's return failed to cancel
    // would show up here.
    test::processEventsFor(1500ms);
    EXPECT_EQ(seen, std::vector<std::string>{});

    // This time zero stays until it is announced. The return of the same window then counts as a
    // new activation, since "none" came between.
    client.setRootWindows("_NET_ACTIVE_WINDOW", {0});
    EXPECT_TRUE(seenCount(1));
    client.setRootWindows("_NET_ACTIVE_WINDOW", {chat});
    EXPECT_TRUE(seenCount(2));
    EXPECT_EQ(seen, (std::vector<std::string>{"activated none", "activated net.whatsapp.WhatsApp 4601"}));
}

// A program that resizes its own window gives no input to see; the window's frame events tell.
TEST_F(WorkspaceNotificationsTest, TheActiveWindowMovedOrResizedByItsProgramIsAnnounced) {
    workspace.launch(4701, whatsApp);
    workspace.launch(4702, "org.example.Other");
    const auto chat = client.create({.pid = 4701, .geometry = {100, 100, 300, 200}});
    const auto other = client.create({.pid = 4702, .geometry = {500, 100, 300, 200}});
    ASSERT_TRUE(chat && other);
    ASSERT_TRUE(server.xdotool({"windowactivate", "--sync", QString::number(chat)}));
    open();

    const struct {
        const char* what;
        // `active` is the window to have in front and `changed` the one to move; where they
        // differ, nothing may be announced, even for a window that was active a moment ago.
        unsigned long active;
        unsigned long changed;
        QRect geometry;
        bool announced;
    } changes[] = {
        {"narrowed", chat, chat, {100, 100, 200, 200}, true},
        {"moved", chat, chat, {160, 120, 200, 200}, true},
        {"another window", chat, other, {520, 100, 300, 200}, false},
        {"the one active before", other, chat, {100, 100, 300, 200}, false},
        {"the one active now", other, other, {540, 100, 300, 200}, true},
    };
    unsigned long active = chat;
    for (const auto& change : changes) {
        // Activates only on a real switch, then waits, so that the activation is announced before
        // `seen` is cleared and is not taken for an effect of the move.
        if (change.active != active) {
            active = change.active;
            ASSERT_TRUE(server.xdotool({"windowactivate", "--sync", QString::number(active)}));
            test::processEventsFor(200ms);
        }
        seen.clear();
        client.moveResize(change.changed, change.geometry);
        // Waiting for an event makes sense only where one is due; the other cases just get the 100
        // ms below to prove silent.
        if (change.announced) {
            EXPECT_TRUE(seenCount(1)) << change.what;
        }
        test::processEventsFor(100ms);
        // One change may come as both the server's event and the window manager's.
        EXPECT_EQ(!seen.empty(), change.announced) << change.what;
        // Every entry must be a frame event: moving a window must not look like an activation.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "frame"), std::ssize(seen)) << change.what;
    }
}

// Without a published active window: the input focus's top level, and with no focus anywhere (a
// compositor without a keyboard), the topmost window of another process.
TEST_F(WorkspaceNotificationsTest, WithoutAPublishedActiveWindowFocusAndThenStackingCount) {
    workspace.launch(4701, whatsApp);
    workspace.launch(4702, "org.example.Other");
    const auto chat = client.create({.pid = 4701, .geometry = {100, 100, 300, 200}});
    const auto other = client.create({.pid = 4702, .geometry = {450, 100, 300, 200}});
    // Carries the test's own pid, since windows of the watching process are to be passed over.
    const auto ours = client.create({.pid = ::getpid(), .geometry = {300, 300, 100, 100}});
    ASSERT_TRUE(chat && other && ours);
    ASSERT_TRUE(server.killWindowManager());
    Display* display = XOpenDisplay(server.name().c_str());
    ASSERT_NE(display, nullptr);
    // A toolkit may focus a window inside its top level.
    const Window chatChild = XCreateSimpleWindow(display, chat, 10, 10, 50, 50, 0, 0, 0);
    // The focus can only go to a viewable window; the server answers anything else with an error.
    XMapWindow(display, chatChild);
    // The property outlives the manager that set it, and while it is there it would be used
    // instead of the focus.
    XDeleteProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False));
    XSetInputFocus(display, chat, RevertToNone, CurrentTime);
    XSync(display, False);
    open();
    EXPECT_EQ(describe(notifications->activeApplication()), "net.whatsapp.WhatsApp 4701");

    const struct {
        // None and PointerRoot name no particular window, so in those two steps the stacking order
        // has to decide.
        Window focus;
        Window raised;  // our own window goes on top after it, and never counts
        const char* announced;
    } steps[] = {
        {other, None, "activated org.example.Other 4702"},
        {chatChild, None, "activated net.whatsapp.WhatsApp 4701"},
        {None, other, "activated org.example.Other 4702"},
        {PointerRoot, chat, "activated net.whatsapp.WhatsApp 4701"},
    };
    std::vector<std::string> expected;
    for (const auto& step : steps) {
        // Our window ends up above the raised one, so the topmost window is the wrong answer and
        // the next one down is expected.
        if (step.raised != None) {
            XRaiseWindow(display, step.raised);
            XRaiseWindow(display, ours);
        }
        XSetInputFocus(display, step.focus, RevertToNone, CurrentTime);
        XSync(display, False);
        expected.push_back(step.announced);
        // Waiting at each step keeps the next change from replacing this one before it has been
        // noticed.
        EXPECT_TRUE(seenCount(expected.size())) << step.announced;
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(describe(notifications->activeApplication()), "net.whatsapp.WhatsApp 4701");
    XCloseDisplay(display);
}

TEST_F(WorkspaceNotificationsTest, AnnouncesLaunchesAndTerminationsOfWatchedApplications) {
    workspace.launch(4501, whatsApp);
    // Launches and terminations are found by polling, so a short interval keeps the waits short.
    open(20ms);
    // Pid 4501 already runs when watching starts, so it gets no launch entry, only one for its
    // termination.
    notifications->watch(whatsApp);

    workspace.launch(4502, whatsApp);
    // Lets the launch be announced before the termination follows, which fixes the order compared
    // at the end.
    EXPECT_TRUE(seenCount(1));
    workspace.launch(4503, "org.example.Other");
    workspace.terminate(4501);
    EXPECT_TRUE(seenCount(2));
    // About five more polls, enough for the unwatched 4503 to appear if it were going to.
    test::processEventsFor(100ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"launched net.whatsapp.WhatsApp 4502", "terminated net.whatsapp.WhatsApp 4501"}));
}

}  // namespace
}  // namespace quorvel::platform
