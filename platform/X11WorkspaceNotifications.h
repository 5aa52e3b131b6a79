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
// A window manager that publishes no active window, or never sets it (weston's, for XWayland's
// clients, on a compositor without a keyboard), leaves two clues: the X input focus, whose top level
// then stands in, and with no focus anywhere, the topmost window of another process. Neither raises
// an event we could receive, so both are asked every `focusPollInterval` while they count; a
// published "no window" with the focus on a window is believed, as focus passes through it. Launches
// and terminations come from asking the workspace about the watched applications at every poll. The
// active window's ConfigureNotify events, real and the window manager's synthetic ones for moves,
// tell of its frame changing.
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
    void observe(XWindowId window);
    void announceFrameChange();
    void announce(std::int32_t pid);
    // The window manager's active window; nothing when it publishes none.
    std::optional<unsigned long> publishedActiveWindow() const;
    // The window holding the X input focus; nothing when no window does.
    std::optional<unsigned long> focusedWindow() const;
    // The ancestor that names its process, else the root's child that holds `window`.
    unsigned long topLevelOf(unsigned long window) const;
    // The client window of the topmost viewable frame that belongs to another process.
    unsigned long topmostWindow() const;
    // `window` or a window inside it, at most `depth` levels down, that names its process.
    unsigned long clientOf(unsigned long window, int depth) const;
    unsigned long activeWindow();
    std::int32_t processOf(unsigned long window) const;
    void poll();

    std::unique_ptr<X11Display> display_;
    const Workspace& workspace_;
    XAtomId activeWindowAtom_;
    XAtomId pidAtom_;
    std::int32_t activePid_ = 0;
    XWindowId observedWindow_ = 0;
    bool frameChanged_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer noWindowTimer_;
    QTimer pollTimer_;
    QTimer focusTimer_;
    std::map<std::string, std::vector<RunningApplication>> watched_;
};

}  // namespace quorvel::platform
