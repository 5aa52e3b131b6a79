#pragma once

#include "core/base/Outcome.h"

#include <filesystem>
#include <vector>

// Turns a voice-note file into what the speech engine consumes: 32-bit float, mono, 16 kHz.
namespace quorvel::AudioLoader {

inline constexpr double sampleRate = 16000.0;

// Ogg/Opus files go through our own decoder; everything else, and Ogg files that are not Opus or
// have more than two channels, through the speech engine's general audio-file loader. Errors of the
// decoder carry the `OggOpusDecoder::DecodeError` domain. Stateless; safe on any thread.
Outcome<std::vector<float>> load16kMono(const std::filesystem::path& from);

// Whether the file starts with the Ogg capture pattern. Any failure to read counts as not Ogg.
bool isOggFile(const std::filesystem::path& path);

}  // namespace quorvel::AudioLoader
