#pragma once

#include "platform/WorkspaceNotifications.h"
#include "platform/X11Display.h"

#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

// Activation follows the window manager's _NET_ACTIVE_WINDOW and the process that owns the window
// (_NET_WM_PID); focus moving between windows of one process announces nothing, and "no active
// window" (which focus passes through between windows) only once it has lasted `noWindowSettleTime`.
// A window manager that never publishes the active window (weston's, for the X clients of XWayland)
// still gives its windows the X input focus: without _NET_ACTIVE_WINDOW, the focused window's top
// level stands in, asked every `focusPollInterval`, as focus changes raise no event we could
// receive. Launches and terminations come from asking the workspace about the watched applications
// at every poll.
class X11WorkspaceNotifications final : public WorkspaceNotifications {
    Q_OBJECT

public:

    // Nothing when no X server answers at `displayName` ($DISPLAY when null). `workspace` must
    // outlive the notifications.
    static constexpr std::chrono::milliseconds focusPollInterval{200};

    static std::unique_ptr<X11WorkspaceNotifications> open(const Workspace& workspace, const char* displayName = nullptr,
                                                           std::chrono::milliseconds pollInterval = std::chrono::seconds(1),
                                                           std::chrono::milliseconds noWindowSettleTime = std::chrono::milliseconds(150));

    void watch(const std::string& bundleIdentifier) override;
    std::optional<RunningApplication> activeApplication() const override;

private:
    X11WorkspaceNotifications(std::unique_ptr<X11Display> display, const Workspace& workspace,
                              std::chrono::milliseconds pollInterval, std::chrono::milliseconds noWindowSettleTime);

    void readEvents();
    void readActiveWindow(bool noWindowLasted);
    // Drains the queued events; true when the active window changed among them.
    bool takeActiveWindowChanges();
    void announce(std::int32_t pid);
    // The window manager's active window; nothing when it publishes none.
    std::optional<unsigned long> publishedActiveWindow() const;
    // The top level holding the input focus, the one that names its process when there is one.
    unsigned long focusedWindow() const;
    unsigned long activeWindow();
    std::int32_t processOf(unsigned long window) const;
    void poll();

    std::unique_ptr<X11Display> display_;
    const Workspace& workspace_;
    XAtomId activeWindowAtom_;
    XAtomId pidAtom_;
    std::int32_t activePid_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer noWindowTimer_;
    QTimer pollTimer_;
    QTimer focusTimer_;
    std::map<std::string, std::vector<RunningApplication>> watched_;
};

}  // namespace quorvel::platform
