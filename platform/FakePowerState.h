#pragma once

#include "platform/PowerState.h"

namespace quorvel::platform {

// A power state that tests set; each change is announced as the system's would be.
class FakePowerState final : public PowerState {
    Q_OBJECT

public:
    bool isLowPowerModeEnabled() const override { return lowPower_; }
    ThermalState thermalState() const override { return thermal_; }

    void setLowPowerMode(bool enabled) {
        lowPower_ = enabled;
        emit powerStateChanged();
    }
    void setThermalState(ThermalState state) {
        thermal_ = state;
        emit thermalStateChanged();
    }

private:
    bool lowPower_ = false;
    ThermalState thermal_ = ThermalState::nominal;
};

}  // namespace quorvel::platform
