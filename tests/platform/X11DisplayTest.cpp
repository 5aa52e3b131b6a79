/*
 * Checks the decisions taken from the environment: whether the session is Wayland, whether Qt
 * should be sent to XWayland, and that the X11 services are not created when no server answers.
 * Each case sets the variables it depends on through ScopedVariable, so neither the machine's own
 * session nor an earlier case shows through.
 */
#include "platform/FakeWorkspace.h"
#include "platform/InputMonitor.h"
#include "platform/WindowList.h"
#include "platform/WorkspaceNotifications.h"
#include "platform/X11Display.h"
#include "tests/support/X11Server.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <optional>

namespace quorvel::platform {
namespace {

// Sets or clears an environment variable for one scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<QByteArray> value) : name_(name) {
        // Being set to an empty string differs from being unset, so presence is asked for
        // separately; `saved_` stays absent only when there was nothing to restore.
        if (qEnvironmentVariableIsSet(name)) saved_ = qgetenv(name);
        if (value) {
            qputenv(name, *value);
        } else {
            qunsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (saved_) {
            qputenv(name_, *saved_);
        } else {
            qunsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
    const char* name_;
    std::optional<QByteArray> saved_;
};

TEST(X11DisplayTest, RecognisesWaylandSessions) {
    struct Case {
        std::optional<QByteArray> waylandDisplay;
        std::optional<QByteArray> sessionType;
        bool wayland;
    };
    // Either variable is enough, and a Wayland display outweighs a session type of x11. An empty
    // display counts as none.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {std::nullopt, "x11", false},
        {"", "tty", false},
        {"wayland-0", std::nullopt, true},
        {std::nullopt, "wayland", true},
        {"wayland-1", "x11", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waylandDisplay.value_or("(unset)").toStdString() + " / " + c.sessionType.value_or("(unset)").toStdString());
        ScopedVariable display("WAYLAND_DISPLAY", c.waylandDisplay);
        ScopedVariable session("XDG_SESSION_TYPE", c.sessionType);
        EXPECT_EQ(isWaylandSession(), c.wayland);
    }
}

// Qt goes to XWayland only in a Wayland session that has one, and never against the user's choice.
TEST(X11DisplayTest, PrefersXWaylandInAWaylandSessionThatHasIt) {
    test::X11Server server;
    ASSERT_EQ(server.error(), "");
    const QByteArray live = QByteArray::fromStdString(server.name());
    struct Case {
        std::optional<QByteArray> waylandDisplay;
        QByteArray display;
        // `chosen` is the user's setting before the call, `platform` what must be there after it.
        std::optional<QByteArray> chosen;
        std::optional<QByteArray> platform;
    };
    // The live server stands in for XWayland. No server is expected at :64999, so there the
    // variable must stay unset even in a Wayland session.
    const Case cases[] = {
        {std::nullopt, live, std::nullopt, std::nullopt},
        {"wayland-0", live, std::nullopt, "xcb"},
        {"wayland-0", live, "wayland", "wayland"},
        {"wayland-0", ":64999", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waylandDisplay.value_or("(unset)").toStdString() + " / " + c.display.toStdString() + " / " +
                     c.chosen.value_or("(unset)").toStdString());
        ScopedVariable wayland("WAYLAND_DISPLAY", c.waylandDisplay);
        ScopedVariable session("XDG_SESSION_TYPE", std::nullopt);
        ScopedVariable display("DISPLAY", c.display);
        // preferXWayland() may write this variable itself; the destructor undoes that too before
        // the next case.
        ScopedVariable platform("QT_QPA_PLATFORM", c.chosen);
        preferXWayland();
        EXPECT_EQ(qEnvironmentVariableIsSet("QT_QPA_PLATFORM") ? std::optional(qgetenv("QT_QPA_PLATFORM")) : std::nullopt, c.platform);
    }
}

TEST(X11DisplayTest, NothingWithoutAnXServer) {
    ScopedVariable display("DISPLAY", ":64999");
    FakeWorkspace workspace;
    EXPECT_EQ(InputMonitor::create(), nullptr);
    EXPECT_EQ(WindowList::create(), nullptr);
    EXPECT_EQ(WorkspaceNotifications::create(workspace), nullptr);
}

}  // namespace
}  // namespace quorvel::platform
