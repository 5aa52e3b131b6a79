#pragma once

#include "platform/Workspace.h"

#include <QObject>

#include <memory>
#include <optional>

namespace quorvel::platform {

// Applications becoming active, starting and ending. Lives on the main thread; signals arrive there.
class WorkspaceNotifications : public QObject {
    Q_OBJECT

public:
    // The desktop's notifications, or nothing when there is no X11 display.
    static std::unique_ptr<WorkspaceNotifications> create(const Workspace& workspace);

signals:
    // The application that now owns the active window; nothing when no known application does.
    void didActivateApplication(std::optional<quorvel::platform::RunningApplication> application);
    void didLaunchApplication(quorvel::platform::RunningApplication application);
    void didTerminateApplication(quorvel::platform::RunningApplication application);
};

}  // namespace quorvel::platform
