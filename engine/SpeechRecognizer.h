#pragma once

#include "core/base/Outcome.h"
#include "engine/DecodingOptions.h"
#include "engine/LogitSource.h"
#include "engine/MelSpectrogram.h"
#include "engine/Tokenizer.h"
#include "engine/WindowDecoder.h"

#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace quorvel::engine {

// Turns 16 kHz mono samples into text: optionally cut into voice-activity chunks, each chunk
// decoded 30-second window by window, its language detected on its first window.
class SpeechRecognizer {
public:
    SpeechRecognizer(LogitSource& source, const Tokenizer& tokenizer, MelSpectrogram mel, int textContext);

    // One result per chunk (one for the whole recording without chunking).
    Outcome<std::vector<TranscriptionResult>> transcribe(std::span<const float> samples, const DecodingOptions& options,
                                                         std::stop_token stop);

private:
    std::optional<TranscriptionResult> transcribeStretch(std::span<const float> samples, const DecodingOptions& options,
                                                         std::optional<int> languageToken, std::mt19937_64& random,
                                                         const std::stop_token& stop);

    LogitSource& source_;
    const Tokenizer& tokenizer_;
    MelSpectrogram mel_;
    WindowDecoder windowDecoder_;
    std::vector<float> window_;
};

}  // namespace quorvel::engine
