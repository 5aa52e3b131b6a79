#pragma once

#include "engine/WhisperModel.h"

#include <span>
#include <vector>

namespace quorvel::engine {

// Whisper's audio encoder. Holds its working memory, so one pass allocates nothing; not for use
// from two threads at once.
class Encoder {
public:
    explicit Encoder(const WhisperModel& model);

    // mel: [n_mels][3000] → audio features [1500][n_state], valid until the next call.
    std::span<const float> encode(std::span<const float> mel);
    // The same on the window's first `positions` audio positions (two mel frames each, at most
    // 1500): a shorter audio context, [positions][n_state].
    std::span<const float> encode(std::span<const float> mel, int positions);

private:
    void convolutions(std::span<const float> mel);
    void block(const EncoderLayerWeights& layer);

    const WhisperModel& model_;
    int state_, heads_, ctx_;
    int positions_;  // of the current pass
    float queryScale_;  // 1/sqrt(head width)
    std::vector<float> x_, normed_, inverseSums_, workspace_;
    std::span<float> columns_, conv_, qkv_, scores_, attended_, hidden_;  // parts of the workspace
};

}  // namespace quorvel::engine
