// libFuzzer target for the Ogg/Opus page parser: any input must end in a stream or a typed error,
// without reading outside it. Built and run by scripts/fuzz.sh.
#include "core/audio/OggOpusDecoder.h"

#include <cstdint>
#include <cstdlib>

using namespace quorvel::OggOpusDecoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto result = parse(std::span<const std::uint8_t>(data, size));
    if (const auto* stream = std::get_if<ParsedStream>(&result)) {
        if (stream->channels != 1 && stream->channels != 2) std::abort();
        std::size_t bytes = 0;
        for (const auto& packet : stream->packets) {
            if (packet.empty()) std::abort();
            bytes += packet.size();
            if (packetFrameCount(packet) > 48 * 63 * 60) std::abort();  // 63 frames of the longest size
        }
        if (bytes > size) std::abort();
    } else if (std::get<DecodeError>(result).description().empty()) {
        std::abort();
    }
    return 0;
}
