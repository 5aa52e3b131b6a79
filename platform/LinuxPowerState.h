#pragma once

#include "platform/PowerState.h"

#include <QFutureWatcher>
#include <QTimer>

#include <chrono>
#include <filesystem>

namespace quorvel::platform {

// Low Power Mode is the power-saver profile: the firmware's platform profile "low-power", or the
// "power-saver" profile that power-profiles-daemon keeps in its state file. The thermal state is
// the highest trip point that any thermal zone has reached. Both are read at construction and
// again at every poll, off the main thread (a thermal zone can take a while to answer).
class LinuxPowerState final : public PowerState {
    Q_OBJECT

public:
    // `root` stands for "/", so tests can lay out their own sysfs.
    explicit LinuxPowerState(std::filesystem::path root = "/",
                             std::chrono::milliseconds pollInterval = std::chrono::seconds(10));

    bool isLowPowerModeEnabled() const override { return lowPower_; }
    ThermalState thermalState() const override { return thermal_; }

    // Reads the files again and announces what changed.
    void poll();

    static bool readLowPowerMode(const std::filesystem::path& root);
    static ThermalState readThermalState(const std::filesystem::path& root);

private:
    struct Reading {
        bool lowPower;
        ThermalState thermal;
    };
    void apply(const Reading& reading);

    std::filesystem::path root_;
    bool lowPower_;
    ThermalState thermal_;
    bool reading_ = false;
    // Delivers a reading to this object only while it lives; a poll may outlast it.
    QFutureWatcher<Reading> watcher_;
    QTimer timer_;
};

}  // namespace quorvel::platform
