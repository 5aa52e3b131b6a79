/*
 * Derives the low-power and thermal states from files below a root folder and announces changes.
 * The constructor reads both at once on the calling thread; after that a timer calls poll(), which
 * reads on a worker thread, and the watcher brings the result back to apply(). The getters return
 * the last applied values without touching the disk. `reading_` keeps at most one background read
 * under way.
 */
#include "platform/LinuxPowerState.h"

#include "core/base/FileContents.h"

#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank text must return here, since substr() throws when its start is npos. The result points
    // into the caller's text and must not outlive it.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<long long> readNumber(const fs::path& path) {
    const auto text = readFileContents(path);
    if (!text) return std::nullopt;
    const auto digits = trimmed(*text);
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole trimmed text must be a number: "45000\n" gives 45000, while "45000 mC" or an empty
    // file gives nothing.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool stateFileSaysPowerSaver(const fs::path& stateFile) {
    const auto text = readFileContents(stateFile);
    if (!text) return false;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // On a last line without a newline `end` is npos, and substr() then takes all that
        // remains. The match is exact, so spaces around '=' would prevent it.
        if (trimmed(rest.substr(0, end)) == "Profile=power-saver") return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

// Active trips start fans, passive trips throttle the processor, hot and critical ones come just
// before the kernel shuts the machine down.
ThermalState stateOfTrip(std::string_view type) {
    if (type == "critical" || type == "hot") return ThermalState::critical;
    if (type == "passive") return ThermalState::serious;
    if (type == "active") return ThermalState::fair;
    return ThermalState::nominal;
}

// Trips are numbered from 0 without gaps, so the first missing type file ends the search. At
// 85000, with a passive trip at 80000 and a critical one at 100000, the zone is serious.
ThermalState stateOfZone(const fs::path& zone) {
    const auto temperature = readNumber(zone / "temp");
    if (!temperature) return ThermalState::nominal;
    auto state = ThermalState::nominal;
    for (int trip = 0;; ++trip) {
        const auto prefix = "trip_point_" + std::to_string(trip);
        const auto type = readFileContents(zone / (prefix + "_type"));
        if (!type) break;
        const auto tripTemperature = readNumber(zone / (prefix + "_temp"));
        // Firmware fills unused trips with zero or negative placeholders.
        if (!tripTemperature || *tripTemperature <= 0 || *temperature < *tripTemperature) continue;
        // std::max needs ThermalState's values to rise with severity; reordering the enum would
        // break this and readThermalState().
        state = std::max(state, stateOfTrip(trimmed(*type)));
    }
    return state;
}

}  // namespace

// The readers take root_, not `root`, which has been moved from by then; root_ must therefore stay
// declared before the two states. This first reading is not announced.
LinuxPowerState::LinuxPowerState(fs::path root, std::chrono::milliseconds pollInterval)
    : root_(std::move(root)), lowPower_(readLowPowerMode(root_)), thermal_(readThermalState(root_)) {
    timer_.setInterval(pollInterval);
    timer_.setTimerType(Qt::VeryCoarseTimer);
    connect(&watcher_, &QFutureWatcher<Reading>::finished, this, [this] {
        // Cleared before apply(), so that a listener calling poll() from a change signal starts a
        // new read instead of being ignored.
        reading_ = false;
        apply(watcher_.result());
    });
    connect(&timer_, &QTimer::timeout, this, &LinuxPowerState::poll);
    timer_.start();
}

void LinuxPowerState::poll() {
    // A tick that comes during a slow read is dropped, so reads do not pile up.
    if (reading_) return;
    reading_ = true;
    // The worker gets its own copy of the root and calls static functions, so it never touches
    // this object, which may be gone before it finishes.
    watcher_.setFuture(QtConcurrent::run([root = root_] { return Reading{readLowPowerMode(root), readThermalState(root)}; }));
}

void LinuxPowerState::apply(const Reading& reading) {
    const bool powerChanged = reading.lowPower != lowPower_;
    const bool thermalChanged = reading.thermal != thermal_;
    // Both values are stored before either signal, so a listener to one change already sees the
    // other.
    lowPower_ = reading.lowPower;
    thermal_ = reading.thermal;
    if (powerChanged) emit powerStateChanged();
    if (thermalChanged) emit thermalStateChanged();
}

bool LinuxPowerState::readLowPowerMode(const fs::path& root) {
    const auto profile = readFileContents(root / "sys/firmware/acpi/platform_profile");
    // Any other firmware profile, or none, leaves the decision to the daemon's file; either source
    // alone is enough.
    if (profile && trimmed(*profile) == "low-power") return true;
    return stateFileSaysPowerSaver(root / "var/lib/power-profiles-daemon/state.ini");
}

ThermalState LinuxPowerState::readThermalState(const fs::path& root) {
    auto state = ThermalState::nominal;
    std::error_code error;
    for (fs::directory_iterator it(root / "sys/class/thermal", error), end; !error && it != end; it.increment(error)) {
        // The folder also lists cooling devices, which have no trip points. If it cannot be read,
        // the loop does not run and the state is nominal.
        if (it->path().filename().string().starts_with("thermal_zone")) state = std::max(state, stateOfZone(it->path()));
    }
    return state;
}

}  // namespace quorvel::platform
