/*
 * Sends real input with xdotool to another client's window on an X server and checks which events
 * the monitor reports and in what order. The fixture brings up server, window and monitor in turn,
 * and each reported event is appended to `seen`. eventsOf empties that list, sends the input plus
 * a marker, runs the event loop until enough has arrived and returns the list as text. The tests
 * compare that text with tables, check the pointer position of a click, and stop and restart the
 * monitor.
 */
#include "platform/X11InputMonitor.h"
#include "tests/support/EventLoop.h"
#include "tests/support/X11Client.h"
#include "tests/support/X11Server.h"

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::platform {
namespace {

using Type = InputEvent::Type;

// The names are looked up by the enumerators' integer values, so both arrays must keep the order
// of their enums. The position is left out of the text, so the tables need not give one.
// Control+End reads "keyDown end+ctrl".
std::string describe(const InputEvent& event) {
    static const char* const types[] = {"leftMouseUp", "leftMouseDragged", "keyDown", "scrollWheel"};
    static const char* const keys[] = {"home", "pageUp", "end", "pageDown", "left", "right", "down",
                                       "up", "return", "tab", "escape", "keypadEnter", "other"};
    std::string text = types[static_cast<int>(event.type)];
    if (event.type == Type::keyDown) text += std::string(" ") + keys[static_cast<int>(event.key)] + (event.shortcutModifier ? "+ctrl" : "");
    return text;
}

std::vector<std::string> describe(const std::vector<InputEvent>& events) {
    std::vector<std::string> texts;
    for (const auto& event : events) texts.push_back(describe(event));
    return texts;
}

// Fills the event's fields by position: type, key, shortcut modifier. The pointer position keeps
// its default.
InputEvent key(InputKey key, bool control = false) { return {Type::keyDown, key, control}; }

class InputMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.error(), "");
        ASSERT_TRUE(client.connected());
        // The input goes to this window of another client; the monitor has none of its own.
        const auto window = client.create({.pid = 4301, .geometry = {200, 200, 400, 300}});
        ASSERT_NE(window, 0u);
        // The window spans 200 to 600 across and 200 to 500 down, so the pointer rests at its
        // centre and later clicks land in it. This comes before the monitor starts.
        ASSERT_TRUE(server.xdotool({"windowactivate", "--sync", QString::number(window), "mousemove", "400", "350"}));
        monitor = X11InputMonitor::open(server.name().c_str());
        ASSERT_NE(monitor, nullptr);
        // Connected before start(), so that no event can arrive without a receiver.
        QObject::connect(monitor.get(), &InputMonitor::input, [this](InputEvent event) { seen.push_back(event); });
        ASSERT_TRUE(monitor->start());
    }

    // Sends the input and then a marker from the same device: the server keeps the order of one
    // device's events, not across devices (the window manager's click-to-focus grab holds back
    // the pointer's). Returns what arrived, up to the marker and a little after it.
    std::vector<std::string> eventsOf(QStringList xdotool, size_t expected) {
        seen.clear();
        // The first word picks the marker: key presses end with Escape, anything else with one
        // wheel step.
        xdotool << (xdotool.front() == "key" ? QStringList{"key", "Escape"} : QStringList{"click", "4"});
        if (!server.xdotool(xdotool)) return {"xdotool failed"};
        // One more than expected, for the marker. A timeout does not fail here; the caller's
        // comparison then shows what is missing.
        test::waitUntil([&] { return seen.size() >= expected + 1; }, std::chrono::seconds(5));
        test::processEventsFor(std::chrono::milliseconds(50));
        return describe(seen);
    }

    // The order matters: the client is built from the server's name, and both client and monitor
    // are destroyed before the server.
    test::X11Server server;
    test::X11Client client{server.name()};
    std::unique_ptr<X11InputMonitor> monitor;
    std::vector<InputEvent> seen;
};

TEST_F(InputMonitorTest, ReportsInputThatGoesToAnotherApplication) {
    struct Case {
        const char* name;
        QStringList xdotool;
        std::vector<InputEvent> events;
    };
    // Only the left button counts, by its release and by motion while it is held. Pressing Control
    // or Shift adds no event of its own: "ctrl+a" gives a single keyDown.
    const Case cases[] = {
        {"left click", {"click", "1"}, {{Type::leftMouseUp}}},
        {"middle and right clicks", {"click", "2", "click", "3"}, {}},
        {"drag", {"mousedown", "1", "mousemove_relative", "20", "5", "mouseup", "1"}, {{Type::leftMouseDragged}, {Type::leftMouseUp}}},
        {"motion without a button", {"mousemove_relative", "20", "5"}, {}},
        {"wheel in four directions", {"click", "4", "click", "5", "click", "6", "click", "7"},
         {{Type::scrollWheel}, {Type::scrollWheel}, {Type::scrollWheel}, {Type::scrollWheel}}},
        {"navigation keys",
         {"key", "Home", "Prior", "End", "Next", "Left", "Right", "Down", "Up", "Return", "Tab", "Escape", "KP_Enter"},
         {key(InputKey::home), key(InputKey::pageUp), key(InputKey::end), key(InputKey::pageDown), key(InputKey::left),
          key(InputKey::right), key(InputKey::down), key(InputKey::up), key(InputKey::returnKey), key(InputKey::tab),
          key(InputKey::escape), key(InputKey::keypadEnter)}},
        {"keypad navigation and Shift+Tab", {"key", "KP_Home", "KP_Next", "shift+Tab"},
         {key(InputKey::home), key(InputKey::pageDown), key(InputKey::tab)}},
        {"other keys", {"key", "a", "F5", "space"}, {key(InputKey::other), key(InputKey::other), key(InputKey::other)}},
        {"Control while held", {"key", "ctrl+a", "ctrl+End", "a"},
         {key(InputKey::other, true), key(InputKey::end, true), key(InputKey::other)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto expected = c.events;
        expected.push_back(c.xdotool.front() == "key" ? key(InputKey::escape) : InputEvent{Type::scrollWheel});
        EXPECT_EQ(eventsOf(c.xdotool, c.events.size()), describe(expected));
    }
}

// In Qt's units, whatever the scale (CTest runs this at QT_SCALE_FACTOR=2 too).
TEST_F(InputMonitorTest, AClickSaysWhereThePointerWas) {
    // Asserted, because the next line reads the first event. At ratio 2 the position must be
    // (160.5, 117).
    ASSERT_EQ(eventsOf({"mousemove", "321", "234", "click", "1"}, 1), (std::vector<std::string>{"leftMouseUp", "scrollWheel"}));
    EXPECT_EQ(seen.front().at, QPointF(321, 234) / QGuiApplication::primaryScreen()->devicePixelRatio());
}

TEST_F(InputMonitorTest, ReportsNothingWhileStopped) {
    monitor->stop();
    ASSERT_TRUE(server.xdotool({"click", "1", "key", "Home", "click", "4"}));
    test::processEventsFor(std::chrono::milliseconds(100));
    ASSERT_TRUE(monitor->start());
    // After the restart only the new click and its marker may appear; input sent while stopped
    // must not be delivered late.
    EXPECT_EQ(eventsOf({"click", "1"}, 1), (std::vector<std::string>{"leftMouseUp", "scrollWheel"}));
}

}  // namespace
}  // namespace quorvel::platform
