// A long run of the transcription service: a chat of generated voice notes (some with damaged audio,
// some whose file is gone, some never downloaded), a scripted speech model that fails at random and
// answers after random delays, and random visibility, Low Power Mode and heat changes, over
// simulated time with shortened delays. At the end every note must be done or finally failed, each
// retry must have waited its delay, the cache must hold every transcript, and the idle loop must not
// spin. Prints the loop's passes and the resident memory along the way; run it under LeakSanitizer
// or heaptrack for leaks.
//
//   quorvel-service-soak [--notes 500] [--minutes 10] [--seed 1]
#include "core/base/Logger.h"
#include "core/base/Paths.h"
#include "core/chat/WADatabase.h"
#include "core/speech/TranscriptStore.h"
#include "core/speech/TranscriptionService.h"
#include "platform/FakePowerState.h"
#include "tests/support/Await.h"
#include "tests/support/ManualClock.h"
#include "tests/support/ScriptedTranscriber.h"
#include "tools/fixtures/ChatStoreBuilder.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace quorvel;
using namespace std::chrono_literals;
using Seconds = TranscriptionService::Seconds;

namespace {

struct Settings {
    int notes = 500;
    int minutes = 10;
    unsigned seed = 1;
};

Settings settingsFrom(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--notes") settings.notes = value;
        if (name == "--minutes") settings.minutes = value;
        if (name == "--seed") settings.seed = static_cast<unsigned>(value);
    }
    return settings;
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

enum class Kind { healthy, damaged, fileGone, notDownloaded };

// Every 10th note has damaged audio, every 17th lost its file, every 23rd was never downloaded.
Kind kindOf(int index) {
    if (index % 23 == 22) return Kind::notDownloaded;
    if (index % 17 == 16) return Kind::fileGone;
    if (index % 10 == 9) return Kind::damaged;
    return Kind::healthy;
}

// The chat's notes, spread over the last thirteen days, newest last.
std::vector<VoiceNote> buildChat(fixtures::ChatStoreBuilder& chats, const Clock& clock, int count) {
    const auto chat = chats.addChat({"Soak", "491700000000@s.whatsapp.net", {}});
    std::vector<fixtures::FixtureMessage> messages;
    std::vector<VoiceNote> notes;
    for (int i = 0; i < count; ++i) {
        fixtures::FixtureMessage message;
        message.stanzaId = "SOAK" + std::to_string(10000 + i);
        message.date = clock.now() - std::chrono::minutes(13 * 24 * 60 * (count - i) / count);
        message.duration = 5 + i % 50;
        const auto kind = kindOf(i);
        if (kind != Kind::notDownloaded) message.mediaPath = "Media/" + *message.stanzaId + ".opus";
        if (kind == Kind::healthy) chats.writeMediaFile(*message.mediaPath, "opus bytes");
        if (kind == Kind::damaged) chats.writeMediaFile(*message.mediaPath, "damaged");
        messages.push_back(message);

        VoiceNote note;
        note.id = *message.stanzaId;
        note.chat = "Soak";
        note.date = message.date;
        note.duration = *message.duration;
        note.mediaPath = message.mediaPath;
        note.mediaRoot = chats.mediaRoot();
        notes.push_back(note);
    }
    chats.addMessages(chat, messages);
    return notes;
}

// The simulated time of each transcription asked for, by note id.
using Calls = std::map<std::string, std::vector<Clock::TimePoint>>;

void script(test::ScriptedTranscriber& engine, const test::ManualClock& clock, std::mt19937& random, Calls& calls) {
    engine.holdTranscriptions = true;
    engine.startOutcomes = {Error{"soak", 1, "The model could not be loaded"}, Error{"soak", 1, "The model could not be loaded"}};
    engine.answer = [&clock, &random, &calls](const std::filesystem::path& file) -> Outcome<Transcript> {
        calls[file.stem().string()].push_back(clock.now());
        std::ifstream in(file, std::ios::binary);
        if (!in) return Error{"soak", 2, "The voice note's file is missing"};
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        if (bytes != "opus bytes") return Error{"soak", 3, "Not an Ogg file"};
        if (std::uniform_int_distribution(0, 19)(random) == 0) return Error{"soak", 4, "The engine stumbled"};
        return test::ScriptedTranscriber::transcriptOf(file);
    };
}

bool finished(const TranscriptionService& service, const VoiceNote& note) {
    const auto state = service.state(note);
    if (state.kind() == NoteState::Kind::done || state.kind() == NoteState::Kind::notDownloaded) return true;
    const auto failure = service.failure(note.id);
    return state.kind() == NoteState::Kind::failed && failure && !failure->retryAt;
}

// Real time for the replies of the reader's and the cache's threads to arrive.
void runEventsFor(std::chrono::steady_clock::duration duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents();
        ::usleep(200);
    }
}

int failures = 0;

void expect(bool condition, const std::string& what) {
    if (condition) return;
    if (++failures <= 20) std::printf("FAILED: %s\n", what.c_str());
}

// Each note's calls: one per failure and one more when it is done, each retry after its delay.
void checkRetries(const TranscriptionService& service, const std::vector<VoiceNote>& notes, const Calls& calls,
                  const std::vector<Seconds>& delays) {
    for (const auto& note : notes) {
        const auto found = calls.find(note.id);
        const std::vector<Clock::TimePoint> none;
        const auto& times = found == calls.end() ? none : found->second;
        const auto state = service.state(note).kind();
        const auto failure = service.failure(note.id);
        if (state == NoteState::Kind::notDownloaded) {
            expect(times.empty(), note.id + " was never downloaded but was transcribed");
            continue;
        }
        const int failed = failure ? failure->attempts : 0;
        const int expected = failed + (state == NoteState::Kind::done ? 1 : 0);
        // A note done after failures keeps no failure record; its calls show the retries instead.
        expect(state == NoteState::Kind::done || static_cast<int>(times.size()) == expected,
               note.id + ": " + std::to_string(times.size()) + " calls for " + std::to_string(expected));
        if (kindOf(std::stoi(note.id.substr(4)) - 10000) != Kind::healthy) {
            expect(failure && failure->attempts == static_cast<int>(delays.size()) + 1 && !failure->retryAt,
                   note.id + " is not finally failed after every retry");
        }
        for (std::size_t k = 1; k < times.size() && k - 1 < delays.size(); ++k) {
            expect(times[k] - times[k - 1] >= std::chrono::duration_cast<Clock::TimePoint::duration>(delays[k - 1]),
                   note.id + ": retry " + std::to_string(k) + " came before its delay");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto settings = settingsFrom(argc, argv);
    QTemporaryDir home;
    ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
    QCoreApplication application(argc, argv);
    int logLines = 0;
    Logger::shared().setSink([&logLines](std::string_view) { ++logLines; });
    std::mt19937 random(settings.seed);

    auto clock = std::make_shared<test::ManualClock>();
    fixtures::ChatStoreBuilder chats(Paths::waContainer());
    const auto notes = buildChat(chats, *clock, settings.notes);
    auto db = WADatabase::init(chats.databasePath(), chats.mediaRoot());
    auto engine = std::make_shared<test::ScriptedTranscriber>();
    Calls calls;
    script(*engine, *clock, random, calls);
    auto power = std::make_shared<platform::FakePowerState>();

    const std::vector<Seconds> delays{500ms, 2s, 5s};
    long passesWhileIdle = 0;
    int done = 0;
    {
        TranscriptionService service(db, std::make_shared<TranscriptStore>(Paths::storeDB(), Paths::store()), engine, power, clock);
        auto& timing = service.timing();
        timing.retryDelays = delays;
        timing.loadBackoff = {Seconds(1), Seconds(2), Seconds(3)};
        timing.idleUnloadDelayOverride = Seconds(0.2);
        timing.refreshInterval = Seconds(1);
        timing.retryTimerMinimum = 1ms;
        service.start();

        // Each step is 100 ms of simulated time and one round of the event loop.
        const int steps = settings.minutes * 600;
        const long startKiB = residentKiB();
        for (int step = 0; step < steps; ++step) {
            clock->advance(100ms);
            runEventsFor(2ms);
            if (std::uniform_int_distribution(0, 2)(random) == 0) engine->releaseTranscription();
            if (step % 40 == 0) {
                std::vector<VoiceNote> visible;
                const int first = std::uniform_int_distribution(0, settings.notes - 1)(random);
                for (int i = first; i < std::min(first + 8, settings.notes); ++i) visible.push_back(notes[static_cast<std::size_t>(i)]);
                service.setVisible(visible);
            }
            if (step % 300 == 150) power->setLowPowerMode(std::uniform_int_distribution(0, 2)(random) == 0);
            if (step % 500 == 250) {
                power->setThermalState(std::uniform_int_distribution(0, 3)(random) == 0 ? platform::ThermalState::serious
                                                                                        : platform::ThermalState::nominal);
            }
            if (step % (steps / 4) == 0) {
                std::printf("step %d: %d passes, %ld KiB resident (%+ld since the start)\n", step, service.loopPasses(),
                            residentKiB(), residentKiB() - startKiB);
            }
        }

        // The rest, on a machine at rest: every note is shown once so that the older ones are reached.
        power->setLowPowerMode(false);
        power->setThermalState(platform::ThermalState::nominal);
        for (int round = 0; round < 20000; ++round) {
            const auto open = std::find_if(notes.begin(), notes.end(), [&](const VoiceNote& n) { return !finished(service, n); });
            if (open == notes.end()) break;
            if (round % 20 == 0) service.setVisible({open, std::min(open + 8, notes.end())});
            clock->advance(1s);
            while (engine->releaseTranscription()) {}
            runEventsFor(5ms);
        }
        service.setVisible({});
        for (const auto& note : notes) {
            expect(finished(service, note), note.id + " ended neither done nor failed");
            if (service.state(note).kind() == NoteState::Kind::done) ++done;
        }
        checkRetries(service, notes, calls, delays);

        // Asleep with nothing to do: the loop must not wake by itself.
        const auto asleepBy = std::chrono::steady_clock::now() + 10s;
        while (!service.isWaiting() && std::chrono::steady_clock::now() < asleepBy) QCoreApplication::processEvents();
        const int idleFrom = service.loopPasses();
        runEventsFor(1s);
        passesWhileIdle = service.loopPasses() - idleFrom;
        expect(passesWhileIdle == 0, "the idle loop ran " + std::to_string(passesWhileIdle) + " passes by itself");
        std::printf("end: %d passes, %ld KiB resident (%+ld since the start)\n", service.loopPasses(), residentKiB(),
                    residentKiB() - startKiB);
        service.stop();
    }

    TranscriptStore cache(Paths::storeDB(), Paths::store());
    const auto cached = test::await(cache.load());
    // What the last awaits left for deletion goes now, so that a leak check sees only real leaks.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    expect(static_cast<int>(cached.size()) == done, std::to_string(cached.size()) + " cached for " + std::to_string(done) + " done");
    int calledTotal = 0;
    for (const auto& [id, times] : calls) calledTotal += static_cast<int>(times.size());
    std::printf("%d notes: %d done, %d transcriptions asked for, %d model loads, %ld idle passes, %d log lines; %d failed checks\n",
                settings.notes, done, calledTotal, engine->starts, passesWhileIdle, logLines, failures);
    return failures == 0 ? 0 : 1;
}
