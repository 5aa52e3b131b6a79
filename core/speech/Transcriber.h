#pragma once

#include "core/base/Clock.h"
#include "core/base/Outcome.h"
#include "core/speech/ModelStatus.h"
#include "core/speech/SpeechEngine.h"
#include "core/speech/Transcript.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quorvel {

// How far a long note's transcription has come. The transcriber works window by window and records
// each finished window here, so a transcription that ended early (cancelled, or yielding) resumes at
// the next window when given the same progress again. What it holds is never a transcript.
struct TranscriptionProgress {
    std::size_t nextSample = 0;
    std::vector<engine::TranscriptionResult> results;
    double seconds = 0;  // processing time so far
    // Asked on the main thread after each window but the last; true ends the transcription as
    // cancelled, to be resumed.
    std::function<bool()> yieldBetweenWindows;
    bool yielded = false;
};

// How the transcription service uses the transcriber.
class SpeechTranscribing {
public:
    virtual ~SpeechTranscribing() = default;
    virtual QCoro::Task<bool> isLoaded() = 0;
    // Makes sure the model is loaded: downloaded, prepared for this machine and in memory.
    virtual QCoro::Task<Outcome<Done>> start() = 0;
    // Cancels a load in progress and drops the model from memory.
    virtual QCoro::Task<void> unload() = 0;
    virtual QCoro::Task<void> stop() = 0;
    // `duration` is the note's length as the chat database gives it, 0 when it has none. With
    // `progress`, resumes where it stopped and records each window finished.
    virtual QCoro::Task<Outcome<Transcript>> transcribe(std::filesystem::path url, double duration,
                                                        std::stop_token cancel = {},
                                                        std::shared_ptr<TranscriptionProgress> progress = {}) = 0;
    // Where the model's phases are reported; null when nowhere.
    virtual ModelStatus* status() const = 0;
    // Whether the model was prepared in this very environment, so that loading it is quick.
    virtual bool isPrewarmed() const = 0;
};

// Drives the speech engine: chooses, downloads, prepares and loads the model, reporting each stage
// to a ModelStatus, and turns voice-note files into transcripts. Its state lives on the main
// thread, where all its members are called; downloads, preparation, decoding and recognition run
// one at a time on the transcriber's own engine thread, so a second start() joins a running load,
// unload() can cancel it, and nothing waits on a thread of the shared pool.
class Transcriber final : public SpeechTranscribing {
public:
    static constexpr const char* prewarmStampKey = "modelPrewarmedStamp";
    static constexpr double voiceActivityChunkingFrom = 25.0;
    // The longest stretch of audio in memory at once; a window ends at a quiet point in its last
    // 30 seconds.
    static constexpr double windowSeconds = 300.0;

    Transcriber(std::string model, ModelStatus* status,
                std::shared_ptr<SpeechEngine> engine = SpeechEngine::whisper(),
                std::shared_ptr<const Clock> clock = Clock::system());
    ~Transcriber() override;

    QCoro::Task<bool> isLoaded() override;
    QCoro::Task<Outcome<Done>> start() override;
    QCoro::Task<void> unload() override;
    QCoro::Task<void> stop() override;
    QCoro::Task<Outcome<Transcript>> transcribe(std::filesystem::path url, double duration,
                                                std::stop_token cancel = {},
                                                std::shared_ptr<TranscriptionProgress> progress = {}) override;
    ModelStatus* status() const override;
    bool isPrewarmed() const override;

    const std::string& modelName() const;

    // Names a model to use instead of the recommended one (the demo's, where no other can be had).
    static constexpr const char* modelVariable = "QUORVEL_MODEL";
    // The model to use on this machine, without the "openai_whisper-" prefix.
    static std::string defaultModel(const SpeechEngine& engine = *SpeechEngine::whisper());
    static std::filesystem::path modelFolder();
    // True when the model folder holds a prepared model whose path contains `model`.
    static bool hasCachedModel(const std::string& model, const SpeechEngine& engine = *SpeechEngine::whisper());
    // Changes whenever the default model, the program's identity or the system version change.
    static std::string prewarmStamp(const SpeechEngine& engine = *SpeechEngine::whisper());
    static bool isPrewarmedForCurrentEnvironment(const SpeechEngine& engine = *SpeechEngine::whisper());

private:
    struct State;
    struct Load;

    // May finish the load at once when the engine is quick.
    static std::shared_ptr<Load> beginLoad(const std::shared_ptr<State>& state);
    static void finishLoad(State& state, Load& load, Outcome<std::shared_ptr<SpeechPipeline>> created);

    // Shared with the work in flight, so a transcriber can be destroyed while a load or a
    // transcription runs; the work then ends early and touches only this.
    std::shared_ptr<State> state_;
};

// The engine's texts in order, joined by single spaces, runs of white space folded, ends trimmed.
std::string joinTranscriptTexts(const std::vector<engine::TranscriptionResult>& results);

}  // namespace quorvel
