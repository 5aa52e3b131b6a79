#pragma once

#include "core/base/Outcome.h"
#include "engine/DecodingOptions.h"
#include "engine/LogitSource.h"
#include "engine/SpeechRecognizer.h"
#include "engine/Tokenizer.h"
#include "engine/WhisperModel.h"

#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace quorvel::engine {

// A loaded model ready to transcribe. Transcriptions on one pipeline run one at a time; the model
// is released with the pipeline.
class WhisperPipeline {
public:
    WhisperPipeline(std::string identifier, WhisperModel model);
    WhisperPipeline(const WhisperPipeline&) = delete;
    WhisperPipeline& operator=(const WhisperPipeline&) = delete;

    const std::string& modelIdentifier() const { return identifier_; }
    const WhisperModel& model() const { return model_; }

    // 16 kHz mono samples → one result per voice-activity chunk, or one for the whole recording.
    Outcome<std::vector<TranscriptionResult>> transcribe(std::span<const float> samples, const DecodingOptions& options,
                                                         std::stop_token stop);

private:
    std::string identifier_;
    WhisperModel model_;
    Tokenizer tokenizer_;
    ModelLogitSource source_;
    SpeechRecognizer recognizer_;
    std::mutex lock_;
};

}  // namespace quorvel::engine
