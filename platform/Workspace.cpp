#include "platform/Workspace.h"

#include <mutex>

namespace quorvel::platform {

namespace {

// This desktop has no WhatsApp application to find.
class LinuxWorkspace final : public Workspace {
public:
    std::optional<std::filesystem::path> applicationURL(const std::string&) const override { return std::nullopt; }
    std::vector<RunningApplication> runningApplications(const std::string&) const override { return {}; }
    std::optional<RunningApplication> runningApplication(std::int32_t) const override { return std::nullopt; }
};

std::mutex installLock;
std::unique_ptr<Workspace> current;

}  // namespace

const Workspace& Workspace::shared() {
    std::lock_guard guard(installLock);
    if (!current) current = std::make_unique<LinuxWorkspace>();
    return *current;
}

void Workspace::install(std::unique_ptr<Workspace> workspace) {
    std::lock_guard guard(installLock);
    current = std::move(workspace);
}

}  // namespace quorvel::platform
