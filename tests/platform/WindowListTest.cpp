/*
 * Compares the windows X11WindowList reports, topmost first, with windows that a separate client
 * creates on the fixture's own X server. The first test relies on the stacking order the window
 * manager publishes, the other two kill the manager and rely on the root's children. Restacking by
 * the manager takes effect some time after the request, so those orders are waited for, while the
 * results of direct server requests are read at once.
 */
#include "platform/X11WindowList.h"
#include "tests/support/EventLoop.h"
#include "tests/support/X11Client.h"
#include "tests/support/X11Server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

// Xlib's macros break Qt headers that come after it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// Rectangles in failure messages, found by gtest next to QRectF.
inline void PrintTo(const QRectF& rect, std::ostream* out) {
    *out << rect.x() << "," << rect.y() << " " << rect.width() << "x" << rect.height();
}

namespace quorvel::platform {
namespace {

using test::TestWindow;

// An absent list and an empty one both give no pids; a test that must tell them apart checks the
// optional itself.
std::vector<int> pidsOf(const std::optional<std::vector<ListedWindow>>& windows) {
    std::vector<int> pids;
    if (windows) {
        for (const auto& window : *windows) pids.push_back(window.pid);
    }
    return pids;
}

ListedWindow windowOf(const std::vector<ListedWindow>& windows, int pid) {
    const auto found = std::find_if(windows.begin(), windows.end(), [pid](const auto& window) { return window.pid == pid; });
    // A missing pid gives a default window, so the caller's expectation fails instead of the end
    // iterator being read.
    return found == windows.end() ? ListedWindow{} : *found;
}

class WindowListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use `list`
        // without checking it.
        ASSERT_EQ(server.error(), "");
        ASSERT_TRUE(client.connected());
        list = X11WindowList::open(server.name().c_str());
        ASSERT_NE(list, nullptr);
    }

    // Waits for the window manager to restack; false when the list never shows `pids`.
    bool listShows(const std::vector<int>& pids) {
        return test::waitUntil([&] { return pidsOf(list->onScreenWindows()) == pids; }, std::chrono::seconds(5));
    }

    // The client connects by the server's name, so the server is declared first; destruction runs
    // in reverse and takes it down last.
    test::X11Server server;
    test::X11Client client{server.name()};
    std::unique_ptr<X11WindowList> list;
};

TEST_F(WindowListTest, FollowsTheWindowManagersStacking) {
    const auto front = client.create({.pid = 4101, .geometry = {100, 120, 300, 200}});
    const auto back = client.create({.pid = 4102, .geometry = {250, 200, 320, 240}});
    const auto dock = client.create({.pid = 4103, .geometry = {0, 990, 1280, 34}, .type = "_NET_WM_WINDOW_TYPE_DOCK"});
    const auto minimized = client.create({.pid = 4104, .geometry = {600, 300, 200, 200}});
    ASSERT_TRUE(front && back && dock && minimized);
    ASSERT_TRUE(server.xdotool({"windowminimize", "--sync", QString::number(minimized)}));

    // Docks stay above normal windows; minimized ones are off screen.
    ASSERT_TRUE(server.xdotool({"windowraise", QString::number(front)}));
    // The message asks for the list afresh, so it shows the order after the wait gave up.
    EXPECT_TRUE(listShows({4103, 4101, 4102})) << testing::PrintToString(pidsOf(list->onScreenWindows()));
    ASSERT_TRUE(server.xdotool({"windowraise", QString::number(back)}));
    EXPECT_TRUE(listShows({4103, 4102, 4101})) << testing::PrintToString(pidsOf(list->onScreenWindows()));

    const auto windows = list->onScreenWindows().value();
    for (const auto& [window, pid, clientArea] :
         {std::tuple{front, 4101, QRect(100, 120, 300, 200)}, std::tuple{back, 4102, QRect(250, 200, 320, 240)}}) {
        SCOPED_TRACE(pid);
        const auto listed = windowOf(windows, pid);
        const auto frame = client.frameBounds(window).value();
        EXPECT_EQ(listed.bounds, QRectF(frame));
        // The title bar belongs to the window.
        EXPECT_TRUE(frame.contains(clientArea) && frame != clientArea) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        EXPECT_EQ(listed.layer, 0);
    }
    EXPECT_EQ(windowOf(windows, 4103).layer, X11WindowList::dockLayer);

    // A window that goes away between the list and the questions about it is left out.
    const auto gone = client.create({.pid = 4105, .geometry = {10, 10, 50, 50}, .mapped = false});
    client.destroy(gone);
    auto stacking = client.rootWindows("_NET_CLIENT_LIST_STACKING");
    // Four, not three: the minimized window stays in the published list although it is off screen.
    // The dead id goes in the middle, so entries on both sides of it have to survive.
    ASSERT_EQ(stacking.size(), 4u);
    stacking.insert(stacking.begin() + 2, gone);
    client.setRootWindows("_NET_CLIENT_LIST_STACKING", stacking);
    EXPECT_EQ(pidsOf(list->onScreenWindows()), (std::vector<int>{4103, 4102, 4101}));
}

TEST_F(WindowListTest, FallsBackToTheRootsChildrenWhenTheWindowManagerDies) {
    const auto first = client.create({.pid = 4201, .geometry = {100, 100, 200, 150}});
    const auto second = client.create({.pid = 4202, .geometry = {150, 150, 200, 150}});
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(server.xdotool({"windowraise", QString::number(first)}));
    // The old order must be in place before the manager dies, or the stale list would not
    // contradict the new one.
    ASSERT_TRUE(listShows({4201, 4202}));

    ASSERT_TRUE(server.killWindowManager());
    // The dead manager's stacking list still puts the first window on top.
    client.raise(second);
    // Without a manager the server applies the request as given, so these numbers come back
    // unchanged below.
    client.moveResize(first, {40, 50, 220, 160});
    const auto popup = client.create({.pid = 4203, .geometry = {500, 500, 60, 40}, .overrideRedirect = true});
    const auto unmapped = client.create({.pid = 4204, .geometry = {700, 100, 60, 40}, .mapped = false});
    ASSERT_TRUE(popup && unmapped);

    const auto windows = list->onScreenWindows();
    ASSERT_TRUE(windows);
    // The newest window lies on top, then the raised one; the unmapped 4204 is left out.
    EXPECT_EQ(pidsOf(windows), (std::vector<int>{4203, 4202, 4201}));
    EXPECT_EQ(windowOf(*windows, 4201).bounds, QRectF(40, 50, 220, 160));
    EXPECT_EQ(windowOf(*windows, 4202).bounds, QRectF(client.frameBounds(second).value()));
    // The size is the client's own again: no title bar is counted once the manager is gone.
    EXPECT_EQ(windowOf(*windows, 4202).bounds.size(), QSizeF(200, 150));
    EXPECT_EQ(windowOf(*windows, 4201).layer, 0);
    EXPECT_EQ(windowOf(*windows, 4203).layer, X11WindowList::popupLayer);
}

// weston frames XWayland's clients but keeps no client list: the frame goes by its client's process.
TEST_F(WindowListTest, AFrameWithoutAClientListGoesByItsClientsProcess) {
    ASSERT_TRUE(server.killWindowManager());
    Display* display = XOpenDisplay(server.name().c_str());
    ASSERT_NE(display, nullptr);
    const Window frame = XCreateSimpleWindow(display, DefaultRootWindow(display), 300, 200, 400, 300, 0, 0, 0);
    const Window inside = XCreateSimpleWindow(display, frame, 5, 25, 390, 270, 0, 0, 0);
    // Xlib reads format 32 properties as an array of long, even where long has 64 bits, so a plain
    // int would be too short.
    const unsigned long pid = 4301;
    XChangeProperty(display, inside, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(display, inside);
    XMapWindow(display, frame);
    // The list asks over another connection, so the server must have handled these requests before
    // it does.
    XSync(display, False);

    const auto windows = list->onScreenWindows();
    ASSERT_TRUE(windows);
    // The pid sits on the inner window, but the bounds are the frame's 400x300, not the client's
    // 390x270.
    EXPECT_EQ(windowOf(*windows, 4301).bounds, QRectF(300, 200, 400, 300));
    XCloseDisplay(display);
}

}  // namespace
}  // namespace quorvel::platform
