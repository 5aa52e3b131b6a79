/*
 * Gets a speech model from disk, bundle or download into memory and runs voice notes through it
 * window by window. start() joins the current load or begins one; beginLoad() sends the blocking
 * work to the engine queue, and finishLoad() takes its result on the main thread and fills the
 * pipe that transcribe() uses. Both sides meet in one State, which suspended coroutines and queued
 * continuations keep alive after the Transcriber is gone. Stopping is cooperative: unload() and
 * the destructor only request it, and the engine is given tokens to notice it by.
 */
#include "core/speech/Transcriber.h"

#include "core/audio/AudioLoader.h"
#include "core/audio/AudioWindows.h"
#include "core/audio/OggOpusDecoder.h"
#include "core/base/Bundle.h"
#include "core/base/Logger.h"
#include "core/base/MainThread.h"
#include "core/base/Paths.h"
#include "core/base/SerialQueue.h"
#include "core/base/UserDefaults.h"
#include "engine/BundledModelCopier.h"
#include "engine/VoiceActivityChunker.h"

#include <QCoreApplication>
#include <QPointer>
#include <QPromise>
#include <QRegularExpression>
#include <QSysInfo>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view largeTurbo = "openai_whisper-large-v3-v20240930_turbo";

// Removes every occurrence, searching from the start after each erase, so a name that carries the
// prefix twice also ends up bare. "openai_whisper-large-v3-v20240930_turbo" becomes
// "large-v3-v20240930_turbo".
std::string withoutPrefix(std::string model) {
    const std::string prefix(engine::modelIdentifierPrefix);
    for (auto at = model.find(prefix); at != std::string::npos; at = model.find(prefix)) model.erase(at, prefix.size());
    return model;
}

std::string systemVersion() {
    return QSysInfo::prettyProductName().toStdString() + " (kernel " + QSysInfo::kernelVersion().toStdString() + ")";
}

Error notLoaded() { return Error{"wa", 1, "model not loaded"}; }

// A file far longer than the length the database records is not that note (or not only it): the
// decode stops a margin past the recorded length, and nothing bounds a note without one.
std::optional<std::size_t> samplesToDecode(double recordedSeconds) {
    if (recordedSeconds <= 0) return std::nullopt;
    // A fifth more plus 5 seconds: a recorded 10 s allows 10 * 1.2 + 5 = 17 s of samples, so short
    // notes get a proportionally larger margin.
    const double seconds = recordedSeconds * 1.2 + 5;
    return static_cast<std::size_t>(seconds * AudioLoader::sampleRate);
}

// Where a window that is not the note's last ends: at a quiet point in its last 30 seconds, so
// that no word is cut in two between windows.
std::size_t windowEndAtQuietPoint(std::span<const float> window) {
    const auto tailSamples = static_cast<std::size_t>(60 * AudioLoader::sampleRate);
    if (window.size() <= tailSamples) return window.size();
    const auto tailStart = window.size() - tailSamples;
    return tailStart + engine::voiceActivityChunks(window.subspan(tailStart), tailSamples - 1).front().end;
}

}  // namespace

std::string joinTranscriptTexts(const std::vector<engine::TranscriptionResult>& results) {
    QStringList texts;
    for (const auto& result : results) texts << QString::fromStdString(result.text);
    // Unicode properties let \s match spaces beyond ASCII, such as the no-break space. An empty
    // text between two others leaves two spaces from the join, which the replacement folds: "a",
    // "", "b" gives "a b".
    static const QRegularExpression whiteSpace(R"(\s+)", QRegularExpression::UseUnicodePropertiesOption);
    return texts.join(' ').replace(whiteSpace, " ").trimmed().toStdString();
}

namespace {

// A stop source that is requested as soon as either of two tokens is.
class JointStop {
public:
    // Each callback holds a copy of source_, and copies share one stop state, so a request through
    // either reaches token(). If a token is already stopped, its callback runs inside this
    // constructor; source_ is declared first so that it exists by then.
    JointStop(const std::stop_token& a, const std::stop_token& b) : first_(a, Request{source_}), second_(b, Request{source_}) {}
    std::stop_token token() const { return source_.get_token(); }

private:
    struct Request {
        std::stop_source source;
        void operator()() { source.request_stop(); }
    };
    std::stop_source source_;
    std::stop_callback<Request> first_;
    std::stop_callback<Request> second_;
};

// Hands a phase to the status on the main thread; the status is looked at only there.
void post(const QPointer<ModelStatus>& status, const ModelPhase& phase) {
    postToMain([status, phase] {
        if (status) status->update(phase);
    });
}

}  // namespace

// What must outlive the Transcriber while work is in flight. `pipe` is set only by finishLoad()
// and cleared by unload(); `loading` is non-null from beginLoad() until finishLoad() or unload()
// lets it go.
struct Transcriber::State {
    const std::string modelName;
    const QPointer<ModelStatus> status;
    const std::shared_ptr<SpeechEngine> engine;
    const std::shared_ptr<const Clock> clock;
    std::shared_ptr<SpeechPipeline> pipe;
    std::shared_ptr<Load> loading;
    std::string lastLoadFailure;  // logged already
    std::stop_source lifetime;  // requested when the transcriber goes
    SerialQueue engineQueue;    // last: its destructor waits for the work that uses the rest
};

// One load, shared by every caller of start() while it runs.
struct Transcriber::Load {
    std::stop_source stop;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    QPromise<Outcome<Done>> outcome;
};

namespace {

using Created = Outcome<std::shared_ptr<SpeechPipeline>>;

// A stamp without its model part: the program and the system that last loaded a model.
std::string environmentOf(const std::string& stamp) {
    const auto bar = stamp.find('|');
    // The bar is kept: "small|dev|X" gives "|dev|X", and a stamp with no bar gives an empty
    // string.
    return bar == std::string::npos ? std::string() : stamp.substr(bar);
}

// Whether the model can be loaded without preparing it again. For the default model that is the
// stamp test; another model (the benchmark's) counts as prepared when its bundle is on disk and the
// last load ran on this very system, or it would be prepared again on every run.
bool preparedInThisEnvironment(const std::string& modelName, const SpeechEngine& engine) {
    if (modelName == Transcriber::defaultModel(engine)) return Transcriber::isPrewarmedForCurrentEnvironment(engine);
    const auto stored = UserDefaults::string(Transcriber::prewarmStampKey);
    return Transcriber::hasCachedModel(modelName, engine) && stored && !stored->empty() &&
           environmentOf(*stored) == environmentOf(Transcriber::prewarmStamp(engine));
}

// The body of a load, on the engine thread: touches nothing but what it is given.
Created loadModel(const std::string& modelName, const QPointer<ModelStatus>& status, SpeechEngine& engine,
                  const std::stop_token& stop) {
    std::error_code folderError;
    fs::create_directories(Transcriber::modelFolder(), folderError);
    if (folderError) {
        return Error{"file", folderError.value(),
                     "Cannot create the model folder " + Transcriber::modelFolder().string() + ": " + folderError.message()};
    }
    const std::string engineName(engine.name());
    const bool cached = Transcriber::hasCachedModel(modelName, engine);
    const bool prepared = preparedInThisEnvironment(modelName, engine);

    if (cached) {
        log("loading " + engineName + " model " + modelName + "\u2026");
        // Phase and option follow the same flag: an unprepared model is prewarmed and shown as
        // optimizing, a prepared one is only loaded.
        post(status, prepared ? ModelPhase::loading() : ModelPhase::optimizing());
        return engine.createPipeline(engine::ModelInDownloadBase{modelName, Transcriber::modelFolder()},
                                     engine::PipelineOptions{.prewarm = !prepared, .load = true, .download = true}, stop);
    }
    if (const auto entry = engine::catalogue::find(modelName); entry && entry->bundled) {
        log("copying " + engineName + " model " + modelName + " from the bundle, " + engine::BundledModelCopier().sourceOf(*entry).string() + "\u2026");
    } else {
        log("downloading " + engineName + " model " + modelName + "\u2026");
    }
    post(status, ModelPhase::downloading(0));
    const auto progress = [&status](double fraction) { post(status, ModelPhase::downloading(std::clamp(fraction, 0.0, 1.0))); };
    auto folder = engine.download(modelName, Transcriber::modelFolder(), progress, stop);
    if (folder.isError()) return folder.error();
    // A stop that came just as the download finished is caught here, before the preparation
    // starts.
    if (folder.isCancelled() || stop.stop_requested()) return Cancelled{};
    log("optimizing " + engineName + " model " + modelName + " for this machine\u2026");
    post(status, ModelPhase::optimizing());
    // The folder is known now, so the engine gets it directly and is told not to download; a model
    // just fetched is prewarmed whatever the stamp says.
    return engine.createPipeline(engine::ModelFolder{folder.value()},
                                 engine::PipelineOptions{.prewarm = true, .load = true, .download = false}, stop);
}

}  // namespace

Transcriber::Transcriber(std::string model, ModelStatus* status, std::shared_ptr<SpeechEngine> engine,
                         std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>(std::move(model), status, std::move(engine), std::move(clock))) {}

Transcriber::~Transcriber() {
    // `lifetime` reaches only recognition, through JointStop, so a running load needs its own
    // request. Work in flight keeps State through its own pointer; without any, State goes here
    // and its queue's destructor waits.
    state_->lifetime.request_stop();
    if (state_->loading) state_->loading->stop.request_stop();
}

const std::string& Transcriber::modelName() const { return state_->modelName; }

ModelStatus* Transcriber::status() const { return state_->status; }

bool Transcriber::isPrewarmed() const { return isPrewarmedForCurrentEnvironment(*state_->engine); }

std::string Transcriber::defaultModel(const SpeechEngine& engine) {
    if (const char* chosen = std::getenv(modelVariable); chosen != nullptr && *chosen != '\0') return withoutPrefix(chosen);
    const auto recommendation = engine.recommendedModels();
    const auto& supported = recommendation.supported;
    const bool turbo = std::find(supported.begin(), supported.end(), largeTurbo) != supported.end();
    return withoutPrefix(turbo ? std::string(largeTurbo) : recommendation.defaultModel);
}

fs::path Transcriber::modelFolder() { return Paths::models(); }

bool Transcriber::hasCachedModel(const std::string& model, const SpeechEngine& engine) {
    return engine.hasPreparedModel(modelFolder(), model);
}

std::string Transcriber::prewarmStamp(const SpeechEngine& engine) {
    const auto& bundle = mainBundle();
    return defaultModel(engine) + "|" + (bundle ? bundle->identifier : std::string("dev")) + "|" + systemVersion();
}

bool Transcriber::isPrewarmedForCurrentEnvironment(const SpeechEngine& engine) {
    // The stamp alone is not enough: it stays in the defaults when the model folder has been
    // emptied. With no stamp stored, the comparison below is false.
    if (!hasCachedModel(defaultModel(engine), engine)) return false;
    return UserDefaults::string(prewarmStampKey) == prewarmStamp(engine);
}

QCoro::Task<bool> Transcriber::isLoaded() { co_return state_->pipe != nullptr; }

QCoro::Task<Outcome<Done>> Transcriber::start() {
    // Held by the coroutine, because the Transcriber may be destroyed while it is suspended below.
    const auto state = state_;
    if (state->pipe) {
        post(state->status, ModelPhase::ready());
        co_return Done{};
    }
    // Once the application is gone (a task resumed during exit), nothing could end a new load.
    if (!state->loading && QCoreApplication::instance() == nullptr) co_return Cancelled{};
    const auto load = state->loading ? state->loading : beginLoad(state);
    // Taken from the local `load`, since state->loading may already be empty if the load finished
    // at once.
    auto outcome = load->outcome.future();
    co_return co_await outcome;
}

std::shared_ptr<Transcriber::Load> Transcriber::beginLoad(const std::shared_ptr<State>& state) {
    auto load = std::make_shared<Load>();
    load->outcome.start();
    // Set before the job is submitted, so that finishLoad() can clear it even when the job ends at
    // once; set afterwards, a finished load would stay in `loading`.
    state->loading = load;
    auto job = [modelName = state->modelName, status = state->status, engine = state->engine,
                stop = load->stop.get_token()]() -> Created {
        auto created = loadModel(modelName, status, *engine, stop);
        // An engine that reports success without a pipeline is turned into an error, so a non-null
        // `pipe` stays the sign of a loaded model.
        if (created.hasValue() && !created.value()) return notLoaded();
        return created;
    };
    // The load ends on the main thread, for every waiter at once, even when nobody awaits it. A load
    // that ends after the application is gone has nobody left to tell; a continuation with the
    // application as its context would assert then.
    state->engineQueue.submit(std::move(job)).then([state, load](Created created) {
        if (QCoreApplication::instance() == nullptr) return;
        postToMain([state, load, created = std::move(created)]() mutable { finishLoad(*state, *load, std::move(created)); });
    });
    return load;
}

void Transcriber::finishLoad(State& state, Load& load, Created created) {
    // After unload() a newer load may hold the slot, and the late end of the old one must not
    // clear it.
    if (state.loading.get() == &load) state.loading.reset();
    Outcome<Done> outcome = Done{};
    if (created.isError()) {
        // A load retried for every note would repeat the same line; a new reason is logged again.
        if (created.error().description != state.lastLoadFailure) {
            log(std::string(state.engine->name()) + " model " + state.modelName + " failed to load: " + created.error().description);
            state.lastLoadFailure = created.error().description;
        }
        post(state.status, ModelPhase::failed(created.error().description));
        outcome = created.error();
    } else if (created.isCancelled() || load.stop.stop_requested()) {
        // A pipeline completed despite the stop request is dropped here, or an unloaded model
        // would come back into memory.
        outcome = Cancelled{};
    } else {
        state.pipe = std::move(created).value();
        state.lastLoadFailure.clear();
        // Written only once a load has succeeded; the next load reads it to decide whether to
        // prewarm.
        UserDefaults::setString(prewarmStampKey, prewarmStamp(*state.engine));
        post(state.status, ModelPhase::ready());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - load.started;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", took.count());
        log(std::string(state.engine->name()) + " model " + state.modelName + " ready in " + seconds + "s");
    }
    // Comes last: waiters resume on this and read `pipe`, so State must be settled first.
    load.outcome.addResult(std::move(outcome));
    load.outcome.finish();
}

QCoro::Task<void> Transcriber::unload() {
    State& state = *state_;
    if (state.loading) {
        // Letting go of the cancelled load makes the next start() begin a new one instead of
        // joining it. Its waiters still get their outcome, because the queued continuation holds
        // the load itself.
        state.loading->stop.request_stop();
        state.loading.reset();
    }
    if (state.pipe) {
        state.pipe.reset();
        post(state.status, ModelPhase::idle());
        log(std::string(state.engine->name()) + " model " + state.modelName + " unloaded after idle to free memory");
    }
    co_return;
}

QCoro::Task<void> Transcriber::stop() { co_await unload(); }

// Loads the model if needed, then repeats read, cut, recognize and record until the last window.
// Ending early with Cancelled or an error keeps the windows already recorded in `progress`, so a
// later call with the same object starts at nextSample.
QCoro::Task<Outcome<Transcript>> Transcriber::transcribe(fs::path url, double duration, std::stop_token cancel,
                                                        std::shared_ptr<TranscriptionProgress> progress) {
    const auto state = state_;
    if (!state->pipe) {
        const auto started = co_await start();
        if (started.isError()) co_return started.error();
        if (started.isCancelled()) co_return Cancelled{};
        // An unload() can come between the end of the load and this coroutine's resumption.
        if (!state->pipe) co_return notLoaded();
    }
    if (cancel.stop_requested()) co_return Cancelled{};
    if (!progress) progress = std::make_shared<TranscriptionProgress>();
    // Cleared on each call, since a yield and a cancellation both return Cancelled and this flag
    // tells them apart.
    progress->yielded = false;

    auto open = [url, limit = samplesToDecode(duration)] { return AudioWindows::open(url, limit); };
    const auto opened = co_await state->engineQueue.run(std::move(open));
    if (opened.isError()) co_return opened.error();
    if (opened.isCancelled() || cancel.stop_requested()) co_return Cancelled{};
    const auto source = opened.value();

    // A length of exactly 25 s selects voice-activity chunking, 24.9 s does not. Without a
    // recorded duration the length is worked out from the source's sample count.
    const double length = duration > 0 ? duration : static_cast<double>(source->expectedSamples()) / AudioLoader::sampleRate;
    engine::DecodingOptions options;
    options.chunking = length >= voiceActivityChunkingFrom ? engine::ChunkingStrategy::voiceActivity
                                                           : engine::ChunkingStrategy::none;
    const auto windowSamples = static_cast<std::size_t>(windowSeconds * AudioLoader::sampleRate);
    while (true) {
        const auto t0 = std::chrono::steady_clock::now();
        auto read = [source, from = progress->nextSample, windowSamples] { return source->read(from, windowSamples); };
        auto window = co_await state->engineQueue.run(std::move(read));
        if (window.isError()) co_return window.error();
        if (window.isCancelled() || cancel.stop_requested()) co_return Cancelled{};
        auto audio = std::make_shared<const std::vector<float>>(std::move(window).value());
        // Empty audio is an error only at the very start; an empty read further on counts as the
        // last window, with `keep` at 0, and the loop ends normally.
        if (audio->empty() && progress->nextSample == 0) co_return OggOpusDecoder::DecodeError::emptyAudio().toError();
        // A short read is the end of the note, and so is a full one that reaches the expected
        // count. For a 700 s note the window at 0 may be cut at 290, the next reads 290 to 590 and
        // may be cut at 580, and the one at 580 gets 120 s and is last.
        const bool last = audio->size() < windowSamples || progress->nextSample + audio->size() >= source->expectedSamples();
        const std::size_t keep = last ? audio->size() : windowEndAtQuietPoint(*audio);

        auto recognize = [pipeline = state->pipe, audio, keep, options, cancel, lifetime = state->lifetime.get_token()] {
            const JointStop callerOrOwner(cancel, lifetime);
            return pipeline->transcribe(std::span<const float>(*audio).first(keep), options, callerOrOwner.token());
        };
        if (keep > 0) {
            auto results = co_await state->engineQueue.run(std::move(recognize));
            if (results.isError()) co_return results.error();
            if (results.isCancelled()) co_return Cancelled{};
            // Results and nextSample change with no suspension in between, so a window is either
            // recorded whole or read again on resume.
            for (auto& result : results.value()) progress->results.push_back(std::move(result));
        }
        // Advances by what was recognized, not by what was read: the audio after the cut is read
        // again as the start of the next window.
        progress->nextSample += keep;
        progress->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (last) break;
        if (cancel.stop_requested()) co_return Cancelled{};
        if (progress->yieldBetweenWindows && progress->yieldBetweenWindows()) {
            progress->yielded = true;
            co_return Cancelled{};
        }
    }

    Transcript transcript;
    transcript.text = joinTranscriptTexts(progress->results);
    // The first result's language stands for the whole note; an empty one is not passed on.
    if (!progress->results.empty() && !progress->results.front().language.empty()) {
        transcript.language = progress->results.front().language;
    }
    // Processing time summed over the calls that shared this progress, not the note's length.
    transcript.seconds = progress->seconds;
    transcript.createdAt = state->clock->now();
    transcript.model = state->modelName;
    co_return transcript;
}

}  // namespace quorvel
