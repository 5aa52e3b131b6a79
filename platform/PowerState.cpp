#include "platform/PowerState.h"

#include "platform/LinuxPowerState.h"

namespace quorvel::platform {

std::shared_ptr<PowerState> PowerState::system() {
    // Not a process-wide object: its timer must go before the application does.
    static std::weak_ptr<PowerState> shared;
    if (auto existing = shared.lock()) return existing;
    auto created = std::make_shared<LinuxPowerState>();
    shared = created;
    return created;
}

}  // namespace quorvel::platform
