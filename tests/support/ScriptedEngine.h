/*
 * Replaces the speech engine with one that returns preset outcomes and records its inputs. A test
 * sets results, errors and hold flags, runs the code under test, then reads counters and recorded
 * arguments. Held calls block on semaphores until the test releases them, which lets it act while
 * a call is in progress. Successful creations share one pipeline object, so the test can inspect
 * what was transcribed through it.
 */
#pragma once

#include "core/speech/SpeechEngine.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <semaphore>
#include <vector>

namespace quorvel::test {

namespace fs = std::filesystem;

// A pipeline that answers every transcription with the same scripted results and records what it
// was given.
class ScriptedPipeline final : public SpeechPipeline {
public:
    Outcome<std::vector<engine::TranscriptionResult>> transcribe(std::span<const float> samples,
                                                                 const engine::DecodingOptions& options,
                                                                 std::stop_token) override {
        std::lock_guard guard(lock);
        sampleCounts.push_back(samples.size());
        chunking.push_back(options.chunking);
        return results;
    }
    std::mutex lock;
    std::vector<size_t> sampleCounts;
    std::vector<engine::ChunkingStrategy> chunking;
    // The surrounding whitespace and differing languages reach the caller untouched.
    std::vector<engine::TranscriptionResult> results{{" Hello", "en", {}}, {"world\n", "de", {}}};
};

// An engine whose downloads and pipeline creations the test scripts and can hold at a gate.
class ScriptedEngine final : public SpeechEngine {
public:
    std::string_view name() const override { return "Scripted"; }
    engine::ModelRecommendation recommendedModels() const override { return recommendation; }

    Outcome<fs::path> download(const std::string& model, const fs::path& base, const std::function<void(double)>& progress,
                               std::stop_token stop) override {
        // Counted before the gate, so a test can see that a held download has begun.
        ++downloads;
        // The wait doesn't watch the stop token; a cancelled download returns only after a
        // release, at the check below.
        if (holdDownload) gate.acquire();
        progress(0.5);
        // Goes past 1, so code that treats progress as a fraction meets an out-of-range value.
        progress(1.7);
        // A scripted error takes precedence over a requested stop.
        if (downloadError) return *downloadError;
        if (stop.stop_requested()) return Cancelled{};
        return base / model;
    }

    Outcome<std::shared_ptr<SpeechPipeline>> createPipeline(const engine::ModelSource& source, const engine::PipelineOptions& options,
                                                            std::stop_token) override {
        ++pipelineCalls;
        if (holdPipeline) pipelineGate.acquire();
        // Taken after the gate, so a held creation doesn't block a test that needs the lock.
        std::lock_guard guard(lock);
        sources.push_back(source);
        pipelineOptions.push_back(options);
        // Source and options are already recorded, so failed attempts show up too, but only a
        // success marks the model as prepared.
        if (pipelineError) return *pipelineError;
        prepared = true;
        return std::shared_ptr<SpeechPipeline>(pipeline);
    }

    // The folder is ignored. With onlyPrepared set to "openai_whisper-tiny", "openai_whisper-base"
    // stays unprepared even after a pipeline was created.
    bool hasPreparedModel(const fs::path&, std::string_view model) const override {
        return prepared && (!onlyPrepared || model == *onlyPrepared);
    }

    engine::ModelRecommendation recommendation{{"openai_whisper-tiny", "openai_whisper-base"}, "openai_whisper-base"};
    std::atomic<bool> prepared{false};
    std::optional<std::string> onlyPrepared;  // when set, the one model whose bundle exists
    std::atomic<bool> holdDownload{false};
    // Each release lets one held download through, and a release made beforehand is kept for the
    // next one.
    std::counting_semaphore<8> gate{0};
    std::atomic<int> downloads{0};
    // A held pipeline creation ignores its stop token, as an engine busy in one long step does.
    std::atomic<bool> holdPipeline{false};
    std::counting_semaphore<8> pipelineGate{0};
    std::atomic<int> pipelineCalls{0};
    std::optional<Error> downloadError;
    std::optional<Error> pipelineError;
    std::mutex lock;
    std::vector<engine::ModelSource> sources;
    std::vector<engine::PipelineOptions> pipelineOptions;
    std::shared_ptr<ScriptedPipeline> pipeline = std::make_shared<ScriptedPipeline>();
};

}  // namespace quorvel::test
