#pragma once

#include <QObject>

#include <memory>

namespace quorvel::platform {

// How hard the machine is pushed by heat: fair runs warm, serious throttles, critical is at its limit.
enum class ThermalState { nominal, fair, serious, critical };

// Whether the system asks programs to save energy, and how hot it runs. Lives on the main thread;
// the signals say that a value may have changed.
class PowerState : public QObject {
    Q_OBJECT

public:
    virtual bool isLowPowerModeEnabled() const = 0;
    virtual ThermalState thermalState() const = 0;

    // This machine's power state, shared while anyone holds it. Call on the main thread.
    static std::shared_ptr<PowerState> system();

signals:
    void powerStateChanged();
    void thermalStateChanged();
};

}  // namespace quorvel::platform
