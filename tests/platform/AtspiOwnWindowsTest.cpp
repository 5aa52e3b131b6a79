#include "core/base/Paths.h"
#include "platform/AtspiAccessibility.h"
#include "tests/support/ChatSim.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/ChatStoreBuilder.h"

#include <QGuiApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using platform::AXAttribute;
using platform::AXElement;

// Our windows must be real X11 windows, which Qt then publishes on the accessibility bus; the test
// programs default to Qt's offscreen platform.
[[maybe_unused]] const bool windowsOnX11 = [] {
    if (std::getenv("DISPLAY") != nullptr && std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}();

// The program that asks is itself an application on the bus once it shows a window, and it can
// only answer between its own reads: asking it would stall every read for a whole timeout.
TEST(AtspiOwnWindowsTest, TheFocusedApplicationIsFoundWithoutAskingOurselves) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run inside scripts/desktop-session.sh";
    platform::AtspiAccessibility ax;
    ASSERT_TRUE(ax.isProcessTrusted());
    test::TempDir home;
    fixtures::ChatStoreBuilder(Paths::locations(home.path()).waContainer).addChat({.name = "Ana", .contactJID = {}, .messages = {}});
    test::ChatSim chatSim(home.path());
    ASSERT_TRUE(chatSim.ready()) << chatSim.failure();

    // Like a card: shown, never focused, so chat-sim keeps the active window.
    QWidget card;
    card.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    card.setAttribute(Qt::WA_ShowWithoutActivating);
    card.setGeometry(10, 10, 120, 40);
    card.show();
    ASSERT_TRUE(test::waitUntil([&] { return static_cast<bool>(ax.application(::getpid())); }, 10s))
        << "Qt never published this process on the accessibility bus";

    for (int read = 0; read < 3; ++read) {
        const auto focused = ax.attribute(ax.systemWide(), AXAttribute::focusedApplication);
        const auto* application = std::get_if<AXElement>(&focused);
        ASSERT_TRUE(application && *application) << "read " << read;
        EXPECT_EQ(ax.processId(*application), chatSim.pid()) << "read " << read;
    }
    EXPECT_EQ(ax.timedOutRequests(), 0U);
}

}  // namespace
}  // namespace quorvel
