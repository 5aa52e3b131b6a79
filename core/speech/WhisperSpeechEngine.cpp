/*
 * Adapts the functions of engine::whisperEngine to the SpeechEngine and SpeechPipeline interfaces.
 * whisper() hands out one shared engine; its createPipeline has the engine build a pipeline and
 * wraps it, and the wrapper forwards each transcribe call to what it holds. Results, errors and
 * cancellation pass through as they come.
 */
#include "core/speech/SpeechEngine.h"

#include "engine/WhisperEngine.h"

namespace quorvel {

namespace {

class WhisperSpeechPipeline final : public SpeechPipeline {
public:
    explicit WhisperSpeechPipeline(std::shared_ptr<engine::WhisperPipeline> pipeline) : pipeline_(std::move(pipeline)) {}

    Outcome<std::vector<engine::TranscriptionResult>> transcribe(std::span<const float> samples,
                                                                 const engine::DecodingOptions& options,
                                                                 std::stop_token stop) override {
        return pipeline_->transcribe(samples, options, std::move(stop));
    }

private:
    // Shared, so the engine's pipeline lives at least as long as this wrapper.
    std::shared_ptr<engine::WhisperPipeline> pipeline_;
};

class WhisperSpeechEngine final : public SpeechEngine {
public:
    std::string_view name() const override { return engine::whisperEngine::name; }

    engine::ModelRecommendation recommendedModels() const override { return engine::whisperEngine::recommendedModels(); }

    Outcome<std::filesystem::path> download(const std::string& model, const std::filesystem::path& downloadBase,
                                            const std::function<void(double)>& progress, std::stop_token stop) override {
        return engine::whisperEngine::download(model, downloadBase, progress, std::move(stop));
    }

    Outcome<std::shared_ptr<SpeechPipeline>> createPipeline(const engine::ModelSource& source,
                                                            const engine::PipelineOptions& options,
                                                            std::stop_token stop) override {
        // The engine's Outcome holds another pipeline type than the one returned here, so each
        // case is carried over by hand; value() is reached only after cancellation and error are
        // ruled out.
        auto created = engine::whisperEngine::createPipeline(source, options, std::move(stop));
        if (created.isCancelled()) return Cancelled{};
        if (created.isError()) return created.error();
        return std::shared_ptr<SpeechPipeline>(std::make_shared<WhisperSpeechPipeline>(std::move(created).value()));
    }

    bool hasPreparedModel(const std::filesystem::path& downloadBase, std::string_view model) const override {
        return engine::whisperEngine::hasPreparedBundle(downloadBase, model);
    }
};

}  // namespace

std::shared_ptr<SpeechEngine> SpeechEngine::whisper() {
    // Built on the first call, once even if several threads arrive together, and then shared by
    // all callers; the class adds no fields that they could disturb.
    static const auto engine = std::make_shared<WhisperSpeechEngine>();
    return engine;
}

}  // namespace quorvel
