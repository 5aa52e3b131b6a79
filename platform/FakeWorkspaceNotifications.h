#pragma once

#include "platform/WorkspaceNotifications.h"

#include <set>
#include <string>

namespace quorvel::platform {

// Notifications that tests emit themselves; remembers what is watched.
class FakeWorkspaceNotifications final : public WorkspaceNotifications {
    Q_OBJECT

public:
    void watch(const std::string& bundleIdentifier) override { watched.insert(bundleIdentifier); }
    std::optional<RunningApplication> activeApplication() const override { return active; }

    // Makes `application` the active one and announces it.
    void activate(std::optional<RunningApplication> application) {
        active = application;
        emit didActivateApplication(application);
    }

    std::set<std::string> watched;
    std::optional<RunningApplication> active;
};

}  // namespace quorvel::platform
