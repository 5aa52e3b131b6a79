/*
 * Separates the transcriber from the engine that does the work. An engine recommends models,
 * fetches one into a folder and builds a SpeechPipeline from it, which then turns samples into
 * results. The long calls take a stop token and return an Outcome: a value, an error or a
 * cancellation.
 */
#pragma once

#include "core/base/Outcome.h"
#include "engine/DecodingOptions.h"
#include "engine/ModelCatalogue.h"
#include "engine/ModelSource.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// A loaded speech model.
class SpeechPipeline {
public:
    virtual ~SpeechPipeline() = default;
    // The span only borrows the samples, so the caller keeps them alive until this returns.
    virtual Outcome<std::vector<engine::TranscriptionResult>> transcribe(std::span<const float> samples,
                                                                         const engine::DecodingOptions& options,
                                                                         std::stop_token stop) = 0;
};

// What the transcriber needs of the speech engine; tests script their own.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;

    // Transcriber calls this, recommendedModels() and hasPreparedModel() from its engine thread as
    // well as the main thread, so an implementation must bear both.
    virtual std::string_view name() const = 0;
    virtual engine::ModelRecommendation recommendedModels() const = 0;
    virtual Outcome<std::filesystem::path> download(const std::string& model, const std::filesystem::path& downloadBase,
                                                    const std::function<void(double)>& progress, std::stop_token stop) = 0;
    virtual Outcome<std::shared_ptr<SpeechPipeline>> createPipeline(const engine::ModelSource& source,
                                                                    const engine::PipelineOptions& options,
                                                                    std::stop_token stop) = 0;
    virtual bool hasPreparedModel(const std::filesystem::path& downloadBase, std::string_view model) const = 0;

    // Our Whisper engine.
    static std::shared_ptr<SpeechEngine> whisper();
};

}  // namespace quorvel
