#pragma once

#include "core/base/Outcome.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

// Decoding of WhatsApp voice notes: Ogg pages carrying one Opus stream. The page parser needs no
// outside library; decoding uses libopus and libsoxr, and falls back to rewrapping the packets into a
// CAF file for the speech engine's general audio-file loader.
namespace quorvel::OggOpusDecoder {

// The one error type of the voice-note audio code. Each case carries its own description.
class DecodeError {
public:
    enum class Case { fileNotFound, unsupportedChannels, corruptStream, notOgg, notOpus, emptyAudio, converterUnavailable };

    // The domain of the generic `Error` that `toError()` makes; its code is the case's index.
    static constexpr const char* domain = "OggOpusDecoder.DecodeError";

    static DecodeError fileNotFound(std::string name) { return {Case::fileNotFound, std::move(name), 0}; }
    static DecodeError unsupportedChannels(int count) { return {Case::unsupportedChannels, {}, count}; }
    static DecodeError corruptStream(std::string detail) { return {Case::corruptStream, std::move(detail), 0}; }
    static DecodeError notOgg() { return {Case::notOgg, {}, 0}; }
    static DecodeError notOpus() { return {Case::notOpus, {}, 0}; }
    static DecodeError emptyAudio() { return {Case::emptyAudio, {}, 0}; }
    static DecodeError converterUnavailable() { return {Case::converterUnavailable, {}, 0}; }

    Case kind() const { return case_; }
    std::string description() const;
    Error toError() const;
    // Whether a generic error was made from this case by `toError()`.
    static bool matches(const Error& error, Case kind);

    bool operator==(const DecodeError&) const = default;

private:
    DecodeError(Case kind, std::string text, int count) : case_(kind), text_(std::move(text)), count_(count) {}

    Case case_;
    std::string text_;
    int count_;
};

// What decoding needs from one Ogg/Opus file.
struct ParsedStream {
    int channels = 1;
    int preSkip = 0;
    std::int16_t outputGain = 0;
    std::vector<std::vector<std::uint8_t>> packets;
    std::optional<std::uint64_t> eosGranule;
};

// One audio packet with its duration in 48 kHz samples.
struct PacketEntry {
    std::span<const std::uint8_t> packet;
    std::uint32_t frames = 0;
};

using ParseResult = std::variant<ParsedStream, DecodeError>;

// Walks the Ogg pages of a whole file held in memory. Strict about the structure it needs, lenient
// about everything else; never reads past the input. Pure.
ParseResult parse(std::span<const std::uint8_t> bytes);

// The duration of one Opus packet in 48 kHz samples from its TOC byte; 0 when empty or malformed.
std::uint32_t packetFrameCount(std::span<const std::uint8_t> packet);

// Bytes of a voice note to 16 kHz mono samples: the direct route, then the CAF route if that fails.
// `noteName` names the note in the CAF route's errors. With `maxSamples`, only the packets that
// reach that far are decoded and the result ends there.
Outcome<std::vector<float>> decode(std::span<const std::uint8_t> bytes, const std::string& noteName = "voice note",
                                   std::optional<std::size_t> maxSamples = std::nullopt);

// The 16 kHz samples [from, from + count) of a stream, or fewer where it ends, without decoding what
// lies before: decoding starts 300 ms early so that the decoder and the resampler have settled
// by `from`, and differs from a whole decode only within the codec's tolerance. The direct route,
// then the CAF route, as `decode` does.
Outcome<std::vector<float>> decodeRange(const ParsedStream& stream, std::span<const PacketEntry> entries, std::size_t from,
                                        std::size_t count, const std::string& noteName = "voice note");

// libopus at 48 kHz, keep window, gain, down-mix, streaming resampling to 16 kHz.
Outcome<std::vector<float>> decodeDirect(int channels, int preSkip, std::int16_t outputGain,
                                         std::optional<std::uint64_t> endGranule,
                                         std::span<const PacketEntry> entries);

// The packets rewrapped unchanged in a CAF file whose packet table carries the keep window.
std::vector<std::uint8_t> makeCAF(int channels, int preSkip, std::optional<std::uint64_t> endGranule,
                                  std::span<const PacketEntry> entries);

// Writes `makeCAF`'s file to a temporary file that has no name in any folder, reads it back with the
// speech engine's audio-file loader and applies the gain. Not even a crash can leave the file behind.
Outcome<std::vector<float>> decodeViaCAF(int channels, int preSkip, std::int16_t outputGain,
                                         std::optional<std::uint64_t> endGranule,
                                         std::span<const PacketEntry> entries, const std::string& noteName = "voice note");

// The linear factor of an output gain in 1/256 dB.
double gainFactor(std::int16_t outputGain);

}  // namespace quorvel::OggOpusDecoder
