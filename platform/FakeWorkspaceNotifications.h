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

    std::set<std::string> watched;
};

}  // namespace quorvel::platform
