#include "platform/Workspace.h"

#include "platform/LinuxWorkspace.h"

#include <mutex>

namespace quorvel::platform {

namespace {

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
