#include "engine/ModelCatalogue.h"

#include "engine/CpuBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <stdlib.h>

namespace quorvel::engine {
namespace {

// Unsigned 64-bit, so products such as 512 * gigabyte do not overflow.
constexpr std::uint64_t gigabyte = 1ull << 30;

TEST(ModelCatalogueTest, RecommendsWhatTheMachineRunsInHalfOfRealTime) {
    struct Case {
        unsigned cores;
        std::uint64_t memory;
        std::string defaultModel;
        bool smallSupported;
    };
    const std::vector<Case> cases = {
        {1, 2 * gigabyte, "openai_whisper-base", false},
        {2, 8 * gigabyte, "openai_whisper-base", false},
        {4, 16 * gigabyte, "openai_whisper-small", true},
        {8, 32 * gigabyte, "openai_whisper-large-v3-v20240930_turbo", true},
        {8, 6 * gigabyte, "openai_whisper-small", true},  // the turbo model's weights would not fit
        {1, 256 << 20, "openai_whisper-tiny", false},
    };
    for (const auto& c : cases) {
        const auto recommendation = catalogue::recommend({c.cores, c.memory});
        EXPECT_EQ(recommendation.defaultModel, c.defaultModel) << c.cores << " cores";
        const auto& supported = recommendation.supported;
        EXPECT_EQ(std::count(supported.begin(), supported.end(), "openai_whisper-small"), c.smallSupported ? 1 : 0);
        // With one core and 256 MiB the tiny model is the default although it is not in the
        // supported list, so a caller cannot rely on finding the default there; in the other rows
        // it is listed exactly once.
        EXPECT_EQ(std::count(supported.begin(), supported.end(), c.defaultModel), c.defaultModel == "openai_whisper-tiny" ? 0 : 1);
    }
    // A lookup takes the short name as well as the full identifier, and an unknown name gives an
    // empty result.
    EXPECT_EQ(catalogue::find("base")->fileName, "ggml-base.bin");
    EXPECT_EQ(catalogue::find("openai_whisper-large-v3-v20240930_turbo")->fileName, "ggml-large-v3-turbo.bin");
    EXPECT_FALSE(catalogue::find("huge"));
}

// The demo model is the cheapest entry of all, so only its exclusion keeps it from the recommendation.
TEST(ModelCatalogueTest, TheBundledDemoModelIsFoundByNameButNeverRecommended) {
    const auto demo = catalogue::find("quorvel-demo");
    ASSERT_TRUE(demo);
    EXPECT_EQ(demo->identifier, demoModelIdentifier);
    EXPECT_EQ(demo->fileName, "ggml-quorvel-demo.bin");
    EXPECT_TRUE(demo->bundled);
    for (const auto& entry : catalogue::entries()) EXPECT_EQ(entry.bundled, entry.identifier == demoModelIdentifier) << entry.identifier;

    for (const DeviceProfile device : {DeviceProfile{1, 64 << 20}, DeviceProfile{1, 256 << 20}, DeviceProfile{2, 8 * gigabyte},
                                       DeviceProfile{64, 512 * gigabyte}}) {
        const auto recommendation = catalogue::recommend(device);
        EXPECT_NE(recommendation.defaultModel, demoModelIdentifier) << device.cores << " cores";
        EXPECT_EQ(std::count(recommendation.supported.begin(), recommendation.supported.end(), demoModelIdentifier), 0);
    }
}

// The estimate is of the engine's speed, so it counts the cores the engine gets: a process held
// to two CPUs, or capped at one thread, is not judged as the whole machine.
TEST(ModelCatalogueTest, TheCurrentDeviceHasTheCoresTheEngineMayUse) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    if (CPU_COUNT(&all) < 3) GTEST_SKIP() << "needs three CPUs";
    const char* const savedCap = std::getenv(cpuBudget::threadsVariable);
    const std::string cap = savedCap ? savedCap : "";
    unsetenv(cpuBudget::threadsVariable);
    unsigned onTwoCpus = 0;
    // The mask is the calling thread's, so a thread of its own keeps this one's untouched.
    std::thread([&] {
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
            if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two), ++kept;
        }
        if (sched_setaffinity(0, sizeof(two), &two) == 0) onTwoCpus = DeviceProfile::current().cores;
    }).join();
    setenv(cpuBudget::threadsVariable, "1", 1);
    const unsigned capped = DeviceProfile::current().cores;
    if (savedCap) setenv(cpuBudget::threadsVariable, cap.c_str(), 1);
    else unsetenv(cpuBudget::threadsVariable);
    EXPECT_EQ(onTwoCpus, 2u);
    EXPECT_EQ(capped, 1u);
}

}  // namespace
}  // namespace quorvel::engine
