#include "engine/ModelCatalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::engine {
namespace {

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
        EXPECT_EQ(std::count(supported.begin(), supported.end(), c.defaultModel), c.defaultModel == "openai_whisper-tiny" ? 0 : 1);
    }
    EXPECT_EQ(catalogue::find("base")->fileName, "ggml-base.bin");
    EXPECT_EQ(catalogue::find("openai_whisper-large-v3-v20240930_turbo")->fileName, "ggml-large-v3-turbo.bin");
    EXPECT_FALSE(catalogue::find("huge"));
}

}  // namespace
}  // namespace quorvel::engine
