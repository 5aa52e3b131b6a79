/*
 * Points LinuxPowerState at a temporary directory standing in for the filesystem root, so that a
 * case lays down just the system and daemon files it wants. The first two tests call the static
 * readers once per case, with a fresh directory each time. The other two build a live object: one
 * rewrites files beneath it and waits in the event loop for its signals, the other destroys it
 * right after asking for a poll.
 */
#include "platform/LinuxPowerState.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TempDir.h"

#include <QThreadPool>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::writeFile;

// Both paths leave out the leading slash: std::filesystem drops the left side when it joins an
// absolute path, which would lead to the machine's real files.
constexpr const char* platformProfile = "sys/firmware/acpi/platform_profile";
constexpr const char* daemonState = "var/lib/power-profiles-daemon/state.ini";

// A thermal zone at `temperature` (millidegrees) with trip points as (type, temperature) in order.
void writeZone(const TempDir& root, int zone, const std::string& temperature,
               const std::vector<std::pair<std::string, std::string>>& trips) {
    const auto folder = root / ("sys/class/thermal/thermal_zone" + std::to_string(zone));
    std::filesystem::create_directories(folder);
    writeFile(folder / "temp", temperature + "\n");
    for (size_t i = 0; i < trips.size(); ++i) {
        // The index ties a trip's type file to its temperature file. Writing a zone again replaces
        // equal numbers but removes nothing, so a shorter trip list would leave old trips behind.
        writeFile(folder / ("trip_point_" + std::to_string(i) + "_type"), trips[i].first + "\n");
        writeFile(folder / ("trip_point_" + std::to_string(i) + "_temp"), trips[i].second + "\n");
    }
}

void writeAt(const TempDir& root, const std::string& relative, const std::string& text) {
    // Existing folders are no error here, so the same file can be written again while a poller
    // watches it.
    std::filesystem::create_directories((root / relative).parent_path());
    writeFile(root / relative, text);
}

TEST(PowerStateTest, LowPowerModeIsThePowerSaverProfile) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        bool lowPower;
    };
    // Either source is enough: the daemon's power-saver counts even while the firmware says
    // balanced. The firmware's quiet profile does not.
    const Case cases[] = {
        {"nothing to read", {}, false},
        {"firmware low-power", {{platformProfile, "low-power\n"}}, true},
        {"firmware quiet", {{platformProfile, "quiet\n"}}, false},
        {"daemon power-saver", {{platformProfile, "balanced\n"}, {daemonState, "[State]\nDriver=placeholder\nProfile=power-saver\n"}}, true},
        {"daemon balanced", {{daemonState, "[State]\nDriver=placeholder\nProfile=balanced\n"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        for (const auto& [path, text] : c.files) writeAt(root, path, text);
        EXPECT_EQ(LinuxPowerState::readLowPowerMode(root.path()), c.lowPower);
    }
}

TEST(PowerStateTest, ThermalStateIsTheHighestTripPointReachedInAnyZone) {
    struct Case {
        const char* name;
        std::string temperature;
        std::vector<std::pair<std::string, std::string>> trips;
        ThermalState state;
    };
    // Reaching a trip exactly is enough: 100000 against a hot trip of 100000 is critical. 92000
    // has passed active and passive but not 105000, so passive decides and gives serious. Trips at
    // 0 or -273000 lie below any normal reading and must be ignored.
    const Case cases[] = {
        {"below every trip", "45000", {{"active", "60000"}, {"passive", "90000"}, {"critical", "105000"}}, ThermalState::nominal},
        {"fans on", "65000", {{"active", "60000"}, {"passive", "90000"}, {"critical", "105000"}}, ThermalState::fair},
        {"throttling", "92000", {{"active", "60000"}, {"passive", "90000"}, {"critical", "105000"}}, ThermalState::serious},
        {"at the limit", "100000", {{"passive", "90000"}, {"hot", "100000"}}, ThermalState::critical},
        {"placeholder trips count for nothing", "45000", {{"critical", "0"}, {"passive", "-273000"}}, ThermalState::nominal},
        {"unreadable temperature", "n/a", {{"active", "1000"}}, ThermalState::nominal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        writeZone(root, 0, c.temperature, c.trips);
        // A cool zone beside it changes nothing: the hottest one decides.
        writeZone(root, 3, "30000", {{"passive", "90000"}});
        EXPECT_EQ(LinuxPowerState::readThermalState(root.path()), c.state);
    }
}

TEST(PowerStateTest, PollingAnnouncesEachChangeOnce) {
    TempDir root;
    // The starting files come before the object, so the later rewrites are the only changes it can
    // announce.
    writeAt(root, platformProfile, "balanced\n");
    writeZone(root, 0, "45000", {{"passive", "90000"}});
    LinuxPowerState power(root.path(), 5ms);
    int powerChanges = 0;
    int thermalChanges = 0;
    QObject::connect(&power, &PowerState::powerStateChanged, [&] { ++powerChanges; });
    QObject::connect(&power, &PowerState::thermalStateChanged, [&] { ++thermalChanges; });
    EXPECT_FALSE(power.isLowPowerModeEnabled());
    EXPECT_EQ(power.thermalState(), ThermalState::nominal);

    writeAt(root, platformProfile, "low-power\n");
    ASSERT_TRUE(test::waitUntil([&] { return powerChanges == 1; }));
    EXPECT_TRUE(power.isLowPowerModeEnabled());
    writeZone(root, 0, "95000", {{"passive", "90000"}});
    ASSERT_TRUE(test::waitUntil([&] { return thermalChanges == 1; }));
    EXPECT_EQ(power.thermalState(), ThermalState::serious);

    // At 5 ms a poll, this leaves time for several more reads of unchanged files, which must not
    // raise the counts.
    test::processEventsFor(50ms);
    EXPECT_EQ(powerChanges, 1);
    EXPECT_EQ(thermalChanges, 1);
}

// Polls still reading when their owner goes end without reaching it (Qt's debug headers abort
// when a continuation finds its context gone).
TEST(PowerStateTest, AnOwnerDestroyedWhileItPollsIsLeftAlone) {
    TempDir root;
    writeAt(root, platformProfile, "balanced\n");
    for (int round = 0; round < 200; ++round) {
        // With an hour between polls the timer cannot fire during the test. The object goes out of
        // scope straight after poll(), and 200 rounds vary how far the read has got by then.
        LinuxPowerState power(root.path(), 1h);
        power.poll();
    }
    // The pool finishes first, then the event loop runs, so that anything a read queued for a
    // destroyed owner is delivered inside this test.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    test::processEventsFor(50ms);
}

}  // namespace
}  // namespace quorvel::platform
