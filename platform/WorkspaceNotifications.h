#pragma once

#include "platform/Workspace.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>

namespace quorvel::platform {

// Applications becoming active, starting and ending. Lives on the main thread; signals arrive there.
class WorkspaceNotifications : public QObject {
    Q_OBJECT

public:
    // The desktop's notifications, or nothing when there is no X11 display.
    static std::unique_ptr<WorkspaceNotifications> create(const Workspace& workspace);

    // Launches and terminations are announced for the applications watched; the instances that
    // run when watching begins are not announced.
    virtual void watch(const std::string& bundleIdentifier) = 0;

    // The application that owns the active window as last announced; nothing when no known one
    // does. Asks no other process.
    virtual std::optional<RunningApplication> activeApplication() const = 0;

signals:
    // The application that now owns the active window; nothing when no known application does.
    void didActivateApplication(std::optional<quorvel::platform::RunningApplication> application);
    void didLaunchApplication(quorvel::platform::RunningApplication application);
    void didTerminateApplication(quorvel::platform::RunningApplication application);
    // The active window moved or changed size, whoever did it: the user or the program itself.
    void didChangeActiveWindowFrame();
};

}  // namespace quorvel::platform
