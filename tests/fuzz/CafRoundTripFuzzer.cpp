// libFuzzer target for the CAF route: packets (those of an Ogg/Opus input, or raw slices of it)
// with any keep window are written as a CAF file and read back by the speech engine's audio-file
// loader. The result is an error with a description or no more samples than the packets hold.
// Built and run by scripts/fuzz.sh.
#include "core/audio/OggOpusDecoder.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

using namespace quorvel::OggOpusDecoder;

namespace {

struct Packets {
    int channels = 1;
    std::vector<std::vector<std::uint8_t>> bytes;
};

// The numbers come from the input's end, the packets from the rest.
Packets packetsFrom(FuzzedDataProvider& input) {
    Packets packets;
    packets.channels = input.ConsumeIntegralInRange(0, 3);
    const bool sliced = input.ConsumeBool();
    const auto rest = input.ConsumeRemainingBytes<std::uint8_t>();
    if (!sliced) {
        auto parsed = parse(rest);
        if (auto* stream = std::get_if<ParsedStream>(&parsed)) {
            packets.channels = stream->channels;
            packets.bytes = std::move(stream->packets);
            return packets;
        }
    }
    // Slices whose lengths come from their own first byte, as a damaged stream might hold them.
    for (std::size_t at = 0; at < rest.size();) {
        const std::size_t length = std::min<std::size_t>(1 + rest[at], rest.size() - at);
        packets.bytes.emplace_back(rest.begin() + static_cast<std::ptrdiff_t>(at),
                                   rest.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const int preSkip = input.ConsumeIntegral<int>();
    const std::int16_t gain = input.ConsumeIntegral<std::int16_t>();
    std::optional<std::uint64_t> endGranule;
    if (input.ConsumeBool()) endGranule = input.ConsumeIntegral<std::uint64_t>();
    const auto packets = packetsFrom(input);

    std::vector<PacketEntry> entries;
    std::uint64_t total = 0;
    for (const auto& packet : packets.bytes) {
        if (const auto frames = packetFrameCount(packet); frames > 0) {
            entries.push_back({packet, frames});
            total += frames;
        }
    }
    const auto decoded = decodeViaCAF(packets.channels, preSkip, gain, endGranule, entries);
    if (decoded.isError()) {
        if (decoded.error().description.empty()) std::abort();
        return 0;
    }
    // 48 kHz frames to 16 kHz samples, with room for the resampler's rounding.
    if (decoded.value().size() > total / 3 + 16) std::abort();
    return 0;
}
