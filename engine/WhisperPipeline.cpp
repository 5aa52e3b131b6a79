/*
 * Holds one loaded model with the tokenizer, logit source and recognizer built over it, and runs a
 * transcription under a lock, on a thread at the worker pool's priority.
 */
#include "engine/WhisperPipeline.h"

#include "engine/EngineError.h"
#include "engine/WorkerPool.h"

#include <optional>

namespace quorvel::engine {

// Members are built in the order the class declares them, and those after model_ are built from it
// and from each other, so that order must stay.
WhisperPipeline::WhisperPipeline(std::string identifier, WhisperModel model)
    : identifier_(std::move(identifier)),
      model_(std::move(model)),
      tokenizer_(model_.vocabulary(), model_.specialTokens()),
      source_(model_),
      recognizer_(source_, tokenizer_,
                  MelSpectrogram(std::vector<float>(model_.melFilters().begin(), model_.melFilters().end()), model_.hparams().nMels),
                  model_.hparams().nTextCtx) {}

Outcome<std::vector<TranscriptionResult>> WhisperPipeline::transcribe(std::span<const float> samples,
                                                                      const DecodingOptions& options, std::stop_token stop) {
    return guarded<std::vector<TranscriptionResult>>("to transcribe this recording", [&] {
        std::lock_guard guard(lock_);
        // A transcription runs in the background of the user's work: none of it at their priority.
        std::optional<Outcome<std::vector<TranscriptionResult>>> outcome;
        // Blocks until that thread has ended, so outcome is filled when it is read below.
        WorkerPool::shared().runAtPoolPriority([&] { outcome.emplace(recognizer_.transcribe(samples, options, stop)); });
        return std::move(*outcome);
    });
}

}  // namespace quorvel::engine
