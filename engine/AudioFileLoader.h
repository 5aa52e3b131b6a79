#pragma once

#include "core/base/Outcome.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::engine {

inline constexpr int audioFileSampleRate = 16000;

// Reads the first audio stream of any file FFmpeg can open (WAV, M4A/AAC, Ogg, MP3, CAF, ...), mixes
// all its channels and returns it whole as 16 kHz mono float samples. A file without decodable audio
// frames gives an empty result; an unreadable file, or one whose every packet fails to decode, an
// error naming the file. A CAF file of Opus packets gets its packet table's priming and remainder
// frames trimmed, which FFmpeg's own reader ignores.
// `nameInErrors` replaces the file's own name in error descriptions, for files read on behalf of
// another (a rewrapped voice note). With `maxSamples`, reading stops once that many samples are
// decoded, and the result ends there.
Outcome<std::vector<float>> loadAudioFile(const std::filesystem::path& path, const std::string& nameInErrors = {},
                                          std::optional<std::size_t> maxSamples = std::nullopt);

}  // namespace quorvel::engine
