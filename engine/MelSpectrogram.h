#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::engine {

inline constexpr int sampleRate = 16000;
inline constexpr int fftSize = 400;
inline constexpr int hopLength = 160;
inline constexpr int windowFrames = 3000;                       // 30 s of mel frames
inline constexpr int windowSamples = windowFrames * hopLength;  // 30 s of samples

// A log-mel spectrogram, row-major by mel bin, normalised over the whole recording.
struct Mel {
    int bins = 0;
    int frames = 0;         // content frames plus the 30 s of padding
    int contentFrames = 0;  // frames that hold the recording itself
    float floor = 0;        // the smallest value: what silence becomes
    std::vector<float> values;

    // The 3000 frames from `start` as [bins][3000]; frames past the end are the padding's value.
    void window(int start, std::span<float> out) const;
};

// Whisper's log-mel spectrogram: 30 s of silence appended, reflection-padded 400-point frames every
// 160 samples under a periodic Hann window, power spectrum, the model's own filters, log10 with a
// floor 8 decades under the maximum, scaled to roughly [-1, 1].
class MelSpectrogram {
public:
    // `filters` is bins rows of 201 weights.
    MelSpectrogram(std::vector<float> filters, int bins);

    int bins() const { return bins_; }
    Mel compute(std::span<const float> samples) const;

private:
    std::vector<float> filters_;
    int bins_;
    std::vector<float> hann_;
};

}  // namespace quorvel::engine
