#pragma once

#include "engine/MelSpectrogram.h"
#include "engine/WhisperModel.h"

#include <memory>
#include <span>

namespace quorvel::engine {

class Encoder;
class Decoder;

// What the decoding loop needs from a model: encode a window, then next-token logits.
class LogitSource {
public:
    virtual ~LogitSource() = default;

    // mel: [n_mels][3000] of the window about to be decoded.
    virtual void beginWindow(std::span<const float> mel) = 0;
    // Logits after `tokens` placed at position … position + n − 1 of the current window's text.
    virtual std::span<const float> forward(std::span<const int> tokens, int position) = 0;
};

// The model itself as a logit source.
class ModelLogitSource : public LogitSource {
public:
    explicit ModelLogitSource(const WhisperModel& model);
    ~ModelLogitSource() override;

    void beginWindow(std::span<const float> mel) override;
    std::span<const float> forward(std::span<const int> tokens, int position) override;

private:
    std::unique_ptr<Encoder> encoder_;
    std::unique_ptr<Decoder> decoder_;
};

}  // namespace quorvel::engine
