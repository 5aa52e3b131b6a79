/*
 * Exercises the loading, sharing, cancelling and unloading of a speech model, and the path from an
 * audio file to a transcript, with a scripted engine in place of real recognition. The fixture
 * joins one transcriber to a status object whose callback turns phase changes into strings, so
 * tests can compare them in order. The engine records the options, sources and sample counts it
 * receives, and its gates hold a download or pipeline step until a test releases it. Phases are
 * posted to the test thread, so Qt events must be processed before a test reads them.
 */
#include "core/base/SerialQueue.h"
#include "core/base/UserDefaults.h"
#include "core/speech/Transcriber.h"
#include "engine/PreparedBundle.h"
#include "tests/support/Await.h"
#include "tests/support/ScriptedEngine.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/WavFile.h"

#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <numeric>
#include <fstream>
#include <latch>
#include <mutex>
#include <semaphore>
#include <thread>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::ScriptedEngine;
using test::ScriptedPipeline;
using test::TempDir;

// Turns a phase into text so that whole sequences can be compared with one EXPECT_EQ. Progress is
// cut to a whole percent: 0.5 becomes "downloading 50".
std::string phaseName(const ModelPhase& phase) {
    switch (phase.kind()) {
        case ModelPhase::Kind::idle: return "idle";
        case ModelPhase::Kind::downloading: return "downloading " + std::to_string(static_cast<int>(phase.progress() * 100));
        case ModelPhase::Kind::optimizing: return "optimizing";
        case ModelPhase::Kind::loading: return "loading";
        case ModelPhase::Kind::ready: return "ready";
        case ModelPhase::Kind::failed: return "failed: " + phase.message();
    }
    // Reached only by a kind that matches no case; it keeps the function from ending without a
    // return value.
    return "?";
}

// Members are destroyed in reverse order of declaration, so the transcriber goes first, while the
// status it points to and the list the callback writes to still exist. Keep it last when adding
// members.
class TranscriberTest : public ::testing::Test {
protected:
    TranscriberTest() {
        // The phase is read inside the callback, so the list keeps the history and not just the
        // last state.
        status.onPhaseChange = [this] { phases.push_back(phaseName(status.phase())); };
        // The stamp is stored outside the fixture, and start() decides by it whether to prewarm.
        // Without this reset a test would depend on which one ran before it.
        UserDefaults::setString(Transcriber::prewarmStampKey, "");
    }

    // Runs a transcriber coroutine to its end and delivers the phases it posted.
    template <class T>
    T finish(QCoro::Task<T>&& task) {
        // A void task has no result to keep, hence the two branches. Both run the event loop after
        // the await, because the last phase may still be queued for this thread when the coroutine
        // ends.
        if constexpr (std::is_void_v<T>) {
            test::await(std::move(task));
            QCoreApplication::processEvents();
        } else {
            auto result = test::await(std::move(task));
            QCoreApplication::processEvents();
            return result;
        }
    }

    // Writes a mono 16 kHz file of constant samples: 1 second gives 16000 of them. The length is
    // part of the name, so two calls with the same length write to the same path.
    fs::path speechFile(double seconds) {
        const std::vector<float> samples(static_cast<size_t>(seconds * 16000), 0.1f);
        const auto bytes = fixtures::wavFile(samples, 16000, 1);
        const auto path = dir / ("note-" + std::to_string(seconds) + ".wav");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    TempDir dir;
    ModelStatus status;
    std::vector<std::string> phases;
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    Transcriber transcriber{"base", &status, engine};
};

TEST_F(TranscriberTest, DefaultModelPrefersTheLargeTurboAndDropsThePrefix) {
    EXPECT_EQ(Transcriber::defaultModel(*engine), "base");
    // The recommendation holds a list of models and a default. The turbo model in the list wins
    // although the default names another one.
    engine->recommendation = {{"openai_whisper-base", "openai_whisper-large-v3-v20240930_turbo"}, "openai_whisper-base"};
    EXPECT_EQ(Transcriber::defaultModel(*engine), "large-v3-v20240930_turbo");
    // With an empty list the default is used, and a doubled prefix is removed completely, leaving
    // "small".
    engine->recommendation = {{}, "openai_whisper-openai_whisper-small"};
    EXPECT_EQ(Transcriber::defaultModel(*engine), "small");
}

TEST_F(TranscriberTest, FreshDownloadReportsEveryStageAndPrewarms) {
    // Stdout is captured from here because the log lines are checked along with the phases.
    testing::internal::CaptureStdout();
    const auto outcome = finish(transcriber.start());
    const auto output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(outcome.hasValue());
    // The scripted download reports 0, one half and 1, and "optimizing" takes the place of
    // "loading" because this load prewarms.
    EXPECT_EQ(phases, (std::vector<std::string>{"downloading 0", "downloading 50", "downloading 100", "optimizing", "ready"}));
    ASSERT_EQ(engine->pipelineOptions.size(), 1u);
    EXPECT_TRUE(engine->pipelineOptions[0].prewarm);
    // The download is a step of its own: by the time the pipeline is made, the model is a folder
    // on disk, so the engine must not fetch it again.
    EXPECT_FALSE(engine->pipelineOptions[0].download);
    EXPECT_TRUE(std::holds_alternative<engine::ModelFolder>(engine->sources[0]));
    EXPECT_TRUE(QCoro::waitFor(transcriber.isLoaded()));
    // A successful prewarm stores the stamp that later lets a start skip it.
    EXPECT_EQ(UserDefaults::string(Transcriber::prewarmStampKey), Transcriber::prewarmStamp(*engine));
    for (const char* line : {"] downloading Scripted model base\u2026\n", "] optimizing Scripted model base for this machine\u2026\n",
                             "] Scripted model base ready in "}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }

    // Starting again with the model in memory must succeed without building a second pipeline, so
    // the count stays at 1.
    phases.clear();
    finish(transcriber.start());
    EXPECT_EQ(engine->pipelineOptions.size(), 1u) << "already loaded";
    EXPECT_EQ(status.phase(), ModelPhase::ready());
}

TEST_F(TranscriberTest, TheBundledDemoModelIsCopiedNotDownloaded) {
    // Shares the status and engine with the fixture's own transcriber, which is never started
    // here, so the recorded output belongs to this one.
    Transcriber demo{"quorvel-demo", &status, engine};
    testing::internal::CaptureStdout();
    const auto outcome = finish(demo.start());
    const auto output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(outcome.hasValue());
    const auto bundled = fs::path(QUORVEL_SOURCE_DIR) / "tools/demo-model/ggml-quorvel-demo.bin";
    EXPECT_NE(output.find("] copying Scripted model quorvel-demo from the bundle, " + bundled.string() + "\u2026\n"), std::string::npos)
        << output;
    // The word must be missing from the whole output, since a copy that also announced a download
    // would mislead the user.
    EXPECT_EQ(output.find("downloading"), std::string::npos) << output;
}

TEST_F(TranscriberTest, PreparedModelLoadsWithoutPrewarmUntilTheEnvironmentChanges) {
    engine->prepared = true;
    // Both conditions for the short path are set up here: a prepared model on disk and a stamp
    // equal to the one computed for this engine.
    UserDefaults::setString(Transcriber::prewarmStampKey, Transcriber::prewarmStamp(*engine));
    EXPECT_TRUE(Transcriber::isPrewarmedForCurrentEnvironment(*engine));
    ASSERT_TRUE(finish(transcriber.start()).hasValue());
    EXPECT_EQ(phases, (std::vector<std::string>{"loading", "ready"}));
    EXPECT_FALSE(engine->pipelineOptions[0].prewarm);
    // A prepared model is looked up in the download base, whereas a fresh download hands over its
    // folder.
    EXPECT_TRUE(std::holds_alternative<engine::ModelInDownloadBase>(engine->sources[0]));

    // After a system update the stamp no longer matches: the model is prepared again.
    finish(transcriber.unload());
    UserDefaults::setString(Transcriber::prewarmStampKey, "base|dev|an older system");
    phases.clear();
    ASSERT_TRUE(finish(transcriber.start()).hasValue());
    EXPECT_EQ(phases, (std::vector<std::string>{"optimizing", "ready"}));
    // Index 1 is the pipeline of the second start; index 0 belongs to the load before the unload.
    EXPECT_TRUE(engine->pipelineOptions[1].prewarm);
}

TEST_F(TranscriberTest, AnotherModelsBundleIsReusedUntilTheEnvironmentChanges) {
    engine->prepared = true;
    engine->onlyPrepared = "tiny";  // the default model was never prepared here
    // The stamp is computed from the engine alone, without the name of the model being started.
    // That is why the one stored here also serves the "tiny" transcriber below.
    UserDefaults::setString(Transcriber::prewarmStampKey, Transcriber::prewarmStamp(*engine));
    Transcriber benchmark("tiny", &status, engine);
    ASSERT_TRUE(finish(benchmark.start()).hasValue());
    EXPECT_EQ(phases, (std::vector<std::string>{"loading", "ready"}));
    EXPECT_FALSE(engine->pipelineOptions[0].prewarm);

    finish(benchmark.unload());
    UserDefaults::setString(Transcriber::prewarmStampKey, "base|dev|an older system");
    phases.clear();
    ASSERT_TRUE(finish(benchmark.start()).hasValue());
    EXPECT_EQ(phases, (std::vector<std::string>{"optimizing", "ready"}));
}

TEST_F(TranscriberTest, FailedLoadPostsItsDescription) {
    // The error is raised when the pipeline is made, after the download, so other phases come
    // first and the test looks at the last one.
    engine->pipelineError = Error{"engine", 7, "the model file is damaged"};
    const auto outcome = finish(transcriber.start());
    ASSERT_TRUE(outcome.isError());
    EXPECT_EQ(outcome.error().description, "the model file is damaged");
    // The user sees the engine's own description, the same text that the caller gets in the
    // outcome.
    EXPECT_EQ(phases.back(), "failed: the model file is damaged");
    EXPECT_FALSE(QCoro::waitFor(transcriber.isLoaded()));
}

TEST_F(TranscriberTest, UnloadCancelsARunningLoadWithoutReportingAFailure) {
    // Keeps the download waiting at the gate, so that the unload is certain to arrive in the
    // middle of a load.
    engine->holdDownload = true;
    std::optional<Outcome<Done>> outcome;
    // The coroutine reaches its captures through this lambda object, so the lambda must live until
    // the coroutine has ended. Naming it, instead of calling a temporary, ensures that.
    auto load = [&]() -> QCoro::Task<void> { outcome = co_await transcriber.start(); };
    auto running = load();
    while (engine->downloads.load() == 0) QCoreApplication::processEvents();
    // Awaited while the download is still held at the gate, so unload() has to return without
    // waiting for the engine. The gate opens only afterwards.
    QCoro::waitFor(transcriber.unload());
    engine->gate.release();
    QCoro::waitFor(std::move(running));
    QCoreApplication::processEvents();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->isCancelled());
    // Counts phases that begin with "failed", whatever message follows: stopping a load on request
    // is not an error to show.
    EXPECT_EQ(std::count_if(phases.begin(), phases.end(), [](const auto& p) { return p.rfind("failed", 0) == 0; }), 0);
    EXPECT_TRUE(engine->pipelineOptions.empty()) << "the load stopped after the download";
    EXPECT_FALSE(QCoro::waitFor(transcriber.isLoaded()));
}

TEST_F(TranscriberTest, ConcurrentStartsShareOneLoadAndItsOutcome) {
    // Sharing has to hold for both endings, so the same scenario runs once with a good download
    // and once with a failing one.
    for (const bool fails : {false, true}) {
        TempDir scratch;
        auto scripted = std::make_shared<ScriptedEngine>();
        scripted->holdDownload = true;
        if (fails) scripted->downloadError = Error{"net", 6, "the model could not be downloaded"};
        ModelStatus ownStatus;
        int failedPosts = 0;
        // Adds 1 for a failed phase and 0 for another, which shows whether the shared failure was
        // posted once or once per caller.
        ownStatus.onPhaseChange = [&] { failedPosts += ownStatus.phase().kind() == ModelPhase::Kind::failed; };
        Transcriber shared("base", &ownStatus, scripted);

        std::optional<Outcome<Done>> first, second;
        auto a = [&]() -> QCoro::Task<void> { first = co_await shared.start(); };
        auto b = [&]() -> QCoro::Task<void> { second = co_await shared.start(); };
        auto runningA = a();
        auto runningB = b();
        // Two permits, although one download is expected: if the second start made its own
        // download, it would pass the gate and be counted below instead of hanging the test.
        scripted->gate.release(2);
        QCoro::waitFor(std::move(runningA));
        QCoro::waitFor(std::move(runningB));
        QCoreApplication::processEvents();
        EXPECT_EQ(scripted->downloads.load(), 1) << fails;
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->isError(), fails);
        EXPECT_EQ(second->isError(), fails);
        // Both callers receive the error, but the status hears of it once.
        EXPECT_EQ(failedPosts, fails ? 1 : 0);
    }
}

TEST_F(TranscriberTest, EveryWaiterOfALoadGetsItsOutcomeAndTheModel) {
    // A caller that arrives after the engine finished, before the load was taken in, gets the model.
    engine->prepared = true;
    // Holds the engine inside the pipeline step, so the test decides when the result is posted.
    engine->holdPipeline = true;
    std::optional<Outcome<Done>> first;
    auto a = [&]() -> QCoro::Task<void> { first = co_await transcriber.start(); };
    // The wait that follows yields the thread without processing Qt events, unlike the waits in
    // other tests. The engine's result therefore stays in the queue until the second start() runs
    // the event loop.
    auto runningA = a();
    while (engine->pipelineCalls.load() == 0) std::this_thread::yield();
    engine->pipelineGate.release();
    // The engine thread's job ends once it has posted its result to this thread, still unread.
    ASSERT_TRUE(SerialQueue::waitUntilNoJobRuns(std::chrono::seconds(10)));
    // This call finds a load whose engine work is done but whose result has not been taken in. It
    // must wait for that result, and the model must be there when it returns.
    const auto second = finish(transcriber.start());
    EXPECT_TRUE(second.hasValue());
    EXPECT_TRUE(QCoro::waitFor(transcriber.isLoaded())) << "the second caller was told the model is ready";
    QCoro::waitFor(std::move(runningA));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->hasValue());
}

TEST_F(TranscriberTest, ALoadCancelledByUnloadIsCancelledForEveryWaiter) {
    // The engine finishes its step after the stop: nobody may be told the model is ready.
    engine->prepared = true;
    engine->holdPipeline = true;
    std::optional<Outcome<Done>> first, second;
    auto a = [&]() -> QCoro::Task<void> { first = co_await transcriber.start(); };
    auto b = [&]() -> QCoro::Task<void> { second = co_await transcriber.start(); };
    auto runningA = a();
    auto runningB = b();
    while (engine->pipelineCalls.load() == 0) QCoreApplication::processEvents();
    // The unload completes while the engine is still inside the pipeline step. The pipeline
    // released on the next line arrives too late and must be dropped, not kept as a loaded model.
    QCoro::waitFor(transcriber.unload());
    engine->pipelineGate.release();
    QCoro::waitFor(std::move(runningA));
    QCoro::waitFor(std::move(runningB));
    // Stops the test if a caller never got an outcome, since the checks below dereference both.
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->isCancelled());
    EXPECT_TRUE(second->isCancelled());
    EXPECT_FALSE(QCoro::waitFor(transcriber.isLoaded()));
}

TEST_F(TranscriberTest, ATranscriberDestroyedDuringALoadLeavesNothingBehind) {
    auto scripted = std::make_shared<ScriptedEngine>();
    scripted->holdDownload = true;
    auto doomed = std::make_unique<Transcriber>("base", &status, scripted);
    std::optional<Outcome<Done>> outcome;
    // Takes the transcriber by reference, and that object is gone when the coroutine resumes.
    // After the co_await it may therefore touch nothing but the outcome.
    auto load = [&](Transcriber& t) -> QCoro::Task<void> { outcome = co_await t.start(); };
    auto running = load(*doomed);
    while (scripted->downloads.load() == 0) QCoreApplication::processEvents();
    // Destroyed while the download is held, so the engine's step ends with no transcriber left to
    // take its result.
    doomed.reset();
    scripted->gate.release();
    QCoro::waitFor(std::move(running));
    QCoreApplication::processEvents();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->isCancelled());
    EXPECT_TRUE(scripted->pipelineOptions.empty()) << "the load stopped with its owner";
    EXPECT_NE(phases.back(), "ready");
}

TEST_F(TranscriberTest, UnloadOfANeverLoadedModelDoesNothing) {
    testing::internal::CaptureStdout();
    // The fixture's transcriber was never started, so neither a log line nor a phase may come from
    // this.
    finish(transcriber.unload());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(phases.empty());
}

TEST_F(TranscriberTest, TranscribesWithNormalisedTextAndChunksLongNotes) {
    struct Case {
        double fileSeconds;
        double duration;
        engine::ChunkingStrategy expected;
    };
    // Chunking begins at 25 seconds. A recorded length above 0 decides, even for a 1-second file:
    // 24.9 gives none, 25.0 gives voice activity. With a recorded length of 0 the length of the
    // file decides.
    const Case cases[] = {
        {1.0, 24.9, engine::ChunkingStrategy::none},
        {1.0, 25.0, engine::ChunkingStrategy::voiceActivity},
        {25.0, 0, engine::ChunkingStrategy::voiceActivity},
        {24.9, 0, engine::ChunkingStrategy::none},
    };
    for (const auto& c : cases) {
        // Nothing calls start() before this; transcribe() loads the model itself when it needs
        // one.
        const auto outcome = finish(transcriber.transcribe(speechFile(c.fileSeconds), c.duration));
        ASSERT_TRUE(outcome.hasValue()) << (outcome.isError() ? outcome.error().description : "cancelled");
        EXPECT_EQ(engine->pipeline->chunking.back(), c.expected) << c.fileSeconds << " " << c.duration;
        EXPECT_EQ(engine->pipeline->sampleCounts.back(), static_cast<size_t>(c.fileSeconds * 16000));
        const auto& transcript = outcome.value();
        EXPECT_EQ(transcript.text, "Hello world");
        EXPECT_EQ(transcript.language, "en");
        EXPECT_EQ(transcript.model, "base");
        EXPECT_GE(transcript.seconds, 0.0);
        EXPECT_LT(transcript.seconds, c.fileSeconds) << "processing time, not the note's length";
    }
}

// A 62-minute file where the database records 15 s was transcribed whole into invented text.
TEST_F(TranscriberTest, AFileFarLongerThanItsRecordedLengthIsDecodedOnlyAMarginPastIt) {
    // The limit is the recorded length times 1.2 plus 5 seconds. For 15 seconds that is 23, so
    // 368000 samples of the 120-second file are used, while the 20-second file lies below the
    // limit and is used whole. A recorded length of 0 sets no limit.
    const struct {
        double fileSeconds;
        double duration;
        double transcribedSeconds;
    } cases[] = {{120, 15, 15 * 1.2 + 5}, {20, 15, 20}, {40, 0, 40}};
    for (const auto& c : cases) {
        const auto outcome = finish(transcriber.transcribe(speechFile(c.fileSeconds), c.duration));
        ASSERT_TRUE(outcome.hasValue()) << c.fileSeconds;
        EXPECT_EQ(engine->pipeline->sampleCounts.back(), static_cast<size_t>(c.transcribedSeconds * 16000)) << c.fileSeconds;
    }
}

// An hour of noise that swells and fades every few seconds, as opusenc writes a voice note; made
// once per run in the scratch folder (some 13 s of encoding).
const fs::path& hourLongNote() {
    // Lives until the program exits, so the note stays on disk for each test that asks for it.
    static const TempDir scratch;
    // The initialiser of a static local runs once, so a second caller gets the path without
    // encoding again.
    static const fs::path path = [] {
        const auto file = scratch.path() / "hour.opus";
        // The tremolo runs at 0.3 Hz, one swell about every 3.3 seconds, which puts many quiet
        // moments into the noise. The samples go through a pipe, so the uncompressed hour never
        // reaches the disk.
        const std::string command = "sox -n -r 16000 -c 1 -b 16 -t wav - synth 3600 pinknoise tremolo 0.3 90 vol 0.3 2>/dev/null"
                                    " | opusenc --quiet --bitrate 12 --comp 0 --framesize 60 - '" + file.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return file;
    }();
    return path;
}

// Linux gives ru_maxrss in KiB. It is a high-water mark that never falls, so the difference
// between two readings is how far the peak rose in between.
std::size_t peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss);
}

// A 4-hour note took 2.1 GB: the whole note was decoded into memory and handed over in one piece.
TEST_F(TranscriberTest, ALongNoteIsTranscribedWindowByWindowInBoundedMemory) {
    // Made before the first reading, so that preparing the note does not count as memory used by
    // the transcription.
    const auto& note = hourLongNote();
    const auto peakBefore = peakResidentKiB();
    const auto outcome = finish(transcriber.transcribe(note, 3600));
    ASSERT_TRUE(outcome.hasValue()) << (outcome.isError() ? outcome.error().description : "cancelled");
    const auto& counts = engine->pipeline->sampleCounts;
    const auto window = static_cast<std::size_t>(Transcriber::windowSeconds * 16000);
    ASSERT_GE(counts.size(), 12u);
    std::string everyWindow;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        EXPECT_LE(counts[i], window);
        if (i + 1 < counts.size()) {
            // Apart from the last, a window may be cut early, but by no more than 30 seconds, or
            // 480000 samples.
            EXPECT_GE(counts[i], window - 30 * 16000) << "a window ends in its last 30 seconds";
        }
        // The text of each window is joined to the next with a single space.
        everyWindow += i == 0 ? "Hello world" : " Hello world";
    }
    const auto total = std::accumulate(counts.begin(), counts.end(), std::size_t{0});
    // The hour is 57.6 million samples. The tolerance of 16000 is one second, far less than a lost
    // or repeated window.
    EXPECT_NEAR(static_cast<double>(total), 3600.0 * 16000, 16000) << "every sample once";
    EXPECT_EQ(outcome.value().text, everyWindow);
    // The hour's samples alone are 230 MB. AddressSanitizer keeps freed windows in its quarantine
    // (256 MB) and ThreadSanitizer shadows every byte touched, so there only the windows handed
    // over tell.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peakResidentKiB() - peakBefore, 100u * 1024);
#else
    // Uses the variable in builds where the comparison is left out, which avoids a warning.
    static_cast<void>(peakBefore);
#endif
}

TEST_F(TranscriberTest, ATranscriptionThatYieldsBetweenWindowsResumesWhereItStopped) {
    const auto& note = hourLongNote();
    auto progress = std::make_shared<TranscriptionProgress>();
    int asked = 0;
    // True on the second question alone. The counter goes on to 3 and beyond during the resumed
    // run, so that one is not interrupted.
    progress->yieldBetweenWindows = [&asked] { return ++asked == 2; };
    const auto yielded = finish(transcriber.transcribe(note, 3600, {}, progress));
    EXPECT_TRUE(yielded.isCancelled());
    EXPECT_TRUE(progress->yielded);
    // A reference to the engine's own list, which grows during the second call. The sum further
    // down therefore covers both runs.
    const auto& counts = engine->pipeline->sampleCounts;
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(progress->nextSample, counts[0] + counts[1]);
    // The scripted pipeline gives two results per window, so two windows leave four.
    EXPECT_EQ(progress->results.size(), 4u);

    // The same progress object carries the position and the earlier results into this call; a new
    // one would start from the first sample.
    const auto resumed = finish(transcriber.transcribe(note, 3600, {}, progress));
    ASSERT_TRUE(resumed.hasValue());
    const auto total = std::accumulate(counts.begin(), counts.end(), std::size_t{0});
    EXPECT_NEAR(static_cast<double>(total), 3600.0 * 16000, 16000) << "nothing transcribed twice or left out";
    EXPECT_EQ(resumed.value().text, joinTranscriptTexts(progress->results));
    EXPECT_EQ(progress->results.size(), counts.size() * 2);
}

TEST_F(TranscriberTest, TranscribeErrors) {
    const auto missing = finish(transcriber.transcribe(dir / "gone.opus", 3));
    ASSERT_TRUE(missing.isError());
    EXPECT_NE(missing.error().description.find("gone.opus"), std::string::npos) << missing.error().description;

    std::stop_source cancelled;
    // The stop is requested before the call, so even a transcription that has not begun must end
    // as cancelled and not as an error.
    cancelled.request_stop();
    EXPECT_TRUE(finish(transcriber.transcribe(speechFile(1), 1, cancelled.get_token())).isCancelled());

    auto failing = std::make_shared<ScriptedEngine>();
    failing->pipelineError = Error{"engine", 2, "out of memory"};
    // The status is optional: a transcriber without one still loads, and reports through its
    // outcome alone.
    Transcriber unloadable("base", nullptr, failing);
    const auto failed = finish(unloadable.transcribe(speechFile(1), 1));
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.error().description, "out of memory");

    auto empty = std::make_shared<ScriptedEngine>();
    // The engine reports no error here yet delivers no pipeline, a case that gets an error of its
    // own.
    empty->pipeline = nullptr;
    Transcriber withoutModel("base", nullptr, empty);
    const auto notLoaded = finish(withoutModel.transcribe(speechFile(1), 1));
    ASSERT_TRUE(notLoaded.isError());
    EXPECT_EQ(notLoaded.error().domain, "wa");
    EXPECT_EQ(notLoaded.error().code, 1);
    EXPECT_EQ(notLoaded.error().description, "model not loaded");
}

TEST(TranscriberCacheTest, PreparedBundleIsFoundAtAnyDepthByItsPath) {
    // The folder lies two levels below the model folder, so the search has to descend to find it.
    const auto folder = Transcriber::modelFolder() / "elsewhere/nested/openai_whisper-large-v3-v20240930_turbo";
    fs::create_directories(folder);
    // A folder with the right name is not enough; it counts as cached once it holds a prepared
    // bundle.
    EXPECT_FALSE(Transcriber::hasCachedModel("large-v3-v20240930_turbo"));
    std::ofstream(folder / ("model." + std::string(engine::preparedBundleExtension))) << "x";
    EXPECT_TRUE(Transcriber::hasCachedModel("large-v3-v20240930_turbo"));
    EXPECT_FALSE(Transcriber::hasCachedModel("small"));
    // The model folder is not a temporary one, so the bundle must go or later checks for cached
    // models would find it.
    fs::remove_all(Transcriber::modelFolder());
}

}  // namespace
}  // namespace quorvel
