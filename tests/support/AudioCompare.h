#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quorvel::test {

// The ffmpeg command-line tool's decode of a file as 16 kHz mono float samples, the reference our
// decoders are held against. `filter` replaces the default channel mix-down when given; `opus` says
// the file holds Opus audio.
std::vector<float> ffmpegDecode16kMono(const std::filesystem::path& file, const std::string& filter = {}, bool opus = false);

// Runs the ffmpeg command-line tool quietly; true when it succeeded.
bool runFfmpeg(const std::vector<std::string>& arguments);

struct Alignment {
    int lag = 0;        // samples by which `actual` trails `reference`
    double snrDb = 0;   // over the overlapping part after shifting by `lag`
};

// Finds the shift within ±maxLag that matches `actual` best to `reference` and the SNR it gives.
Alignment align(std::span<const float> reference, std::span<const float> actual, int maxLag = 64);

void writeBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace quorvel::test
