// libFuzzer target for the whole voice-note decoding: any input must end in 16 kHz samples or an
// error with a description, through the direct route and, when that fails, the CAF route. Built and
// run by scripts/fuzz.sh.
#include "core/audio/OggOpusDecoder.h"
#include "core/base/Logger.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The CAF fallback logs each retry; a fuzzing run would drown in those lines.
    quorvel::Logger::shared().setSink([](std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded = quorvel::OggOpusDecoder::decode(std::span<const std::uint8_t>(data, size));
    if (decoded.isError()) {
        if (decoded.error().description.empty()) std::abort();
        return 0;
    }
    const auto& samples = decoded.value();
    if (samples.empty()) std::abort();
    for (const float sample : samples) {
        if (!std::isfinite(sample)) std::abort();
    }
    return 0;
}
