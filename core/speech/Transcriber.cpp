#include "core/speech/Transcriber.h"

#include "core/audio/AudioLoader.h"
#include "core/base/Bundle.h"
#include "core/base/Logger.h"
#include "core/base/MainThread.h"
#include "core/base/Paths.h"
#include "core/base/UserDefaults.h"

#include <QRegularExpression>
#include <QSysInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cstdio>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view largeTurbo = "openai_whisper-large-v3-v20240930_turbo";

std::string withoutPrefix(std::string model) {
    const std::string prefix(engine::modelIdentifierPrefix);
    for (auto at = model.find(prefix); at != std::string::npos; at = model.find(prefix)) model.erase(at, prefix.size());
    return model;
}

std::string systemVersion() {
    return QSysInfo::prettyProductName().toStdString() + " (kernel " + QSysInfo::kernelVersion().toStdString() + ")";
}

template <class F>
auto inBackground(F job) {
    return QtConcurrent::run(QThreadPool::globalInstance(), std::move(job));
}

Error notLoaded() { return Error{"wa", 1, "model not loaded"}; }

}  // namespace

std::string joinTranscriptTexts(const std::vector<engine::TranscriptionResult>& results) {
    QStringList texts;
    for (const auto& result : results) texts << QString::fromStdString(result.text);
    static const QRegularExpression whiteSpace(R"(\s+)", QRegularExpression::UseUnicodePropertiesOption);
    return texts.join(' ').replace(whiteSpace, " ").trimmed().toStdString();
}

Transcriber::Transcriber(std::string model, ModelStatus* status, std::shared_ptr<SpeechEngine> engine,
                         std::shared_ptr<const Clock> clock)
    : modelName_(std::move(model)), status_(status), engine_(std::move(engine)), clock_(std::move(clock)) {}

Transcriber::~Transcriber() {
    if (loading_) loading_->stop.request_stop();
}

std::string Transcriber::defaultModel(const SpeechEngine& engine) {
    const auto recommendation = engine.recommendedModels();
    const auto& supported = recommendation.supported;
    const bool turbo = std::find(supported.begin(), supported.end(), largeTurbo) != supported.end();
    return withoutPrefix(turbo ? std::string(largeTurbo) : recommendation.defaultModel);
}

fs::path Transcriber::modelFolder() { return Paths::support() / "models"; }

bool Transcriber::hasCachedModel(const std::string& model, const SpeechEngine& engine) {
    return engine.hasPreparedModel(modelFolder(), model);
}

std::string Transcriber::prewarmStamp(const SpeechEngine& engine) {
    const auto& bundle = mainBundle();
    return defaultModel(engine) + "|" + (bundle ? bundle->identifier : std::string("dev")) + "|" + systemVersion();
}

bool Transcriber::isPrewarmedForCurrentEnvironment(const SpeechEngine& engine) {
    if (!hasCachedModel(defaultModel(engine), engine)) return false;
    return UserDefaults::string(prewarmStampKey) == prewarmStamp(engine);
}

void Transcriber::post(const ModelPhase& phase) const {
    if (!status_) return;
    postToMain([status = status_, phase] {
        if (status) status->update(phase);
    });
}

Outcome<Transcriber::Loaded> Transcriber::loadInBackground(std::stop_token stop) const {
    const auto started = std::chrono::steady_clock::now();
    std::error_code folderError;
    fs::create_directories(modelFolder(), folderError);
    if (folderError) {
        return Error{"file", folderError.value(),
                     "Cannot create the model folder " + modelFolder().string() + ": " + folderError.message()};
    }
    const std::string engineName(engine_->name());
    const bool cached = hasCachedModel(modelName_, *engine_);
    const bool prepared = isPrewarmedForCurrentEnvironment(*engine_);

    Outcome<std::shared_ptr<SpeechPipeline>> created = Cancelled{};
    if (cached) {
        log("loading " + engineName + " model " + modelName_ + "\u2026");
        post(prepared ? ModelPhase::loading() : ModelPhase::optimizing());
        created = engine_->createPipeline(engine::ModelInDownloadBase{modelName_, modelFolder()},
                                          engine::PipelineOptions{.prewarm = !prepared, .load = true, .download = true}, stop);
    } else {
        log("downloading " + engineName + " model " + modelName_ + "\u2026");
        post(ModelPhase::downloading(0));
        const auto progress = [this](double fraction) { post(ModelPhase::downloading(std::clamp(fraction, 0.0, 1.0))); };
        auto folder = engine_->download(modelName_, modelFolder(), progress, stop);
        if (folder.isError()) return folder.error();
        if (folder.isCancelled() || stop.stop_requested()) return Cancelled{};
        log("optimizing " + engineName + " model " + modelName_ + " for this machine\u2026");
        post(ModelPhase::optimizing());
        created = engine_->createPipeline(engine::ModelFolder{folder.value()},
                                          engine::PipelineOptions{.prewarm = true, .load = true, .download = false}, stop);
    }
    if (created.isError()) return created.error();
    if (created.isCancelled() || stop.stop_requested()) return Cancelled{};
    if (!created.value()) return notLoaded();
    return Loaded{created.value(), started};
}

QCoro::Task<bool> Transcriber::isLoaded() { co_return pipe_ != nullptr; }

QCoro::Task<Outcome<Done>> Transcriber::start() {
    if (pipe_) {
        post(ModelPhase::ready());
        co_return Done{};
    }
    if (loading_) {
        // Joins the running load and shares its outcome; only the first caller reports a failure.
        auto running = loading_->future;
        const auto outcome = co_await running;
        if (outcome.isError()) co_return outcome.error();
        if (outcome.isCancelled()) co_return Cancelled{};
        co_return Done{};
    }

    std::stop_source stop;
    auto job = [this, token = stop.get_token()] { return loadInBackground(token); };
    auto future = inBackground(std::move(job));
    loading_ = Load{future, stop};
    const auto outcome = co_await future;
    // unload() may have dropped this load, and a new one may have begun since.
    const bool current = loading_ && loading_->stop == stop;
    if (current) loading_.reset();

    if (outcome.isError()) {
        post(ModelPhase::failed(outcome.error().description));
        co_return outcome.error();
    }
    if (outcome.isCancelled() || stop.stop_requested()) co_return Cancelled{};

    pipe_ = outcome.value().pipeline;
    UserDefaults::setString(prewarmStampKey, prewarmStamp(*engine_));
    post(ModelPhase::ready());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - outcome.value().started;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", took.count());
    log(std::string(engine_->name()) + " model " + modelName_ + " ready in " + seconds + "s");
    co_return Done{};
}

QCoro::Task<void> Transcriber::unload() {
    if (loading_) {
        loading_->stop.request_stop();
        loading_.reset();
    }
    if (pipe_) {
        pipe_.reset();
        post(ModelPhase::idle());
        log(std::string(engine_->name()) + " model " + modelName_ + " unloaded after idle to free memory");
    }
    co_return;
}

QCoro::Task<void> Transcriber::stop() { co_await unload(); }

QCoro::Task<Outcome<Transcript>> Transcriber::transcribe(fs::path url, double duration, std::stop_token cancel) {
    if (!pipe_) {
        const auto started = co_await start();
        if (started.isError()) co_return started.error();
        if (started.isCancelled()) co_return Cancelled{};
        if (!pipe_) co_return notLoaded();
    }
    if (cancel.stop_requested()) co_return Cancelled{};
    const auto t0 = std::chrono::steady_clock::now();

    auto decode = [url] { return AudioLoader::load16kMono(url); };
    auto loadedAudio = inBackground(std::move(decode));
    auto samples = co_await loadedAudio;
    if (samples.isError()) co_return samples.error();
    if (samples.isCancelled() || cancel.stop_requested()) co_return Cancelled{};

    const double length = duration > 0 ? duration : static_cast<double>(samples.value().size()) / AudioLoader::sampleRate;
    engine::DecodingOptions options;
    options.chunking = length >= voiceActivityChunkingFrom ? engine::ChunkingStrategy::voiceActivity
                                                           : engine::ChunkingStrategy::none;
    auto recognize = [pipeline = pipe_, audio = std::move(samples).value(), options, cancel] {
        return pipeline->transcribe(audio, options, cancel);
    };
    auto recognition = inBackground(std::move(recognize));
    const auto results = co_await recognition;
    if (results.isError()) co_return results.error();
    if (results.isCancelled()) co_return Cancelled{};

    Transcript transcript;
    transcript.text = joinTranscriptTexts(results.value());
    if (!results.value().empty() && !results.value().front().language.empty()) {
        transcript.language = results.value().front().language;
    }
    transcript.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    transcript.createdAt = clock_->now();
    transcript.model = modelName_;
    co_return transcript;
}

}  // namespace quorvel
