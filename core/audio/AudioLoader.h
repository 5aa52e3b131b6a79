#pragma once

#include "core/base/Outcome.h"

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

// Turns a voice-note file into what the speech engine consumes: 32-bit float, mono, 16 kHz.
namespace quorvel::AudioLoader {

inline constexpr double sampleRate = 16000.0;

// Ogg files are read whole before decoding. Voice notes are Opus at 16 to 32 kbit/s, so 64 MB holds
// four and a half hours or more; anything larger is not a voice note and is refused before memory is
// spent on it.
inline constexpr std::uint64_t maxOggBytes = 64'000'000;

// Ogg/Opus files go through our own decoder; everything else, and Ogg files that are not Opus or
// have more than two channels, through the speech engine's general audio-file loader. Errors of the
// decoder carry the `OggOpusDecoder::DecodeError` domain. Only regular files are read: a named pipe
// or a device in the note's place is refused without waiting on it. With `maxSamples`, decoding
// stops there. Stateless; safe on any thread.
Outcome<std::vector<float>> load16kMono(const std::filesystem::path& from, std::optional<std::size_t> maxSamples = std::nullopt);

// The bytes of an Ogg file, with the errors and the size limit of `load16kMono`.
Outcome<std::vector<std::uint8_t>> readOggFile(const std::filesystem::path& path);

// Whether the file starts with the Ogg capture pattern. Any failure to read counts as not Ogg.
bool isOggFile(const std::filesystem::path& path);

}  // namespace quorvel::AudioLoader
