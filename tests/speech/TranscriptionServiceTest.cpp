/*
 * Runs the transcription service end to end against a chat store built in a temporary directory,
 * with a scripted transcriber, a fake power state and a clock that stands still until a test
 * advances it. A test adds notes, adjusts timing or scripts the transcriber, and then starts the
 * service, whose loop makes progress while waitUntil runs the event loop. Tests follow that loop
 * through its pass counter and its waiting flag, so a pass count must be read before the event it
 * is compared with. The power state, visible notes, refreshes and timers wake the loop, and
 * results are read back from the service, the log and a second view of the cache. The last test
 * replaces the scripted parts with the real reader, watcher and transcriber and runs in real time.
 */
#include "core/audio/AudioLoader.h"
#include "core/base/Paths.h"
#include "core/chat/DBWatcher.h"
#include "core/speech/TranscriptStore.h"
#include "core/speech/TranscriptionService.h"
#include "engine/ModelDownloader.h"
#include "platform/FakePowerState.h"
#include "tests/support/Await.h"
#include "tests/support/EventLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ManualClock.h"
#include "tests/support/ModelServer.h"
#include "tests/support/ScriptedTranscriber.h"
#include "tests/support/TempDir.h"
#include "tests/support/WithoutPrivilege.h"
#include "tools/fixtures/ChatStoreBuilder.h"
#include "tools/fixtures/DemoHome.h"
#include "tools/fixtures/OggOpusWriter.h"
#include "tools/fixtures/SpeechFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using fixtures::FixtureMessage;
using platform::ThermalState;
using test::waitUntil;
using Seconds = TranscriptionService::Seconds;

using test::ManualClock;

// Where the tests read the cache back.
std::shared_ptr<TranscriptStore> transcriptCache() { return std::make_shared<TranscriptStore>(Paths::storeDB(), Paths::store()); }

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A chat whose notes the service reads through the real reader, a scripted model, a power state
// and a clock that the test sets. Ids start with eight characters that name them in the log.
class TranscriptionServiceTest : public ::testing::Test {
protected:
    // The transcriber gets a plain pointer to the fixture's status, so a test can call
    // status.update and see how the service reacts to a model phase.
    TranscriptionServiceTest() { transcriber->modelStatus = &status; }

    ~TranscriptionServiceTest() override {
        // The service has to go first, because the counts below cannot fall to one while it shares
        // the transcriber and the store. For the same reason a test must not leave a copy of
        // either pointer alive, or this wait runs into its time limit. The store is null in a test
        // that never made a service.
        service.reset();
        // Whatever the loop still awaited has ended and let go of the service's state, and the
        // saves it left under way have ended too.
        EXPECT_TRUE(waitUntil([this] { return transcriber.use_count() == 1 && (!store || store.use_count() == 1); }));
    }

    // A note of the chat `age` old; its audio file holds `audio`, or it has none when that is empty.
    VoiceNote addNote(const std::string& id, std::chrono::hours age, const std::string& audio = "opus bytes") {
        // The date is counted back from the manual clock, not from real time, so the age stays
        // exact until a test advances the clock. With empty audio mediaPath stays unset, which is
        // what the service reports as not downloaded.
        FixtureMessage message;
        message.stanzaId = id;
        message.date = clock->now() - age;
        message.duration = 12;
        if (!audio.empty()) {
            message.mediaPath = "Media/" + id + ".opus";
            chats.writeMediaFile(*message.mediaPath, audio);
        }
        // The row is added after the file is written, so a running service that reads the database
        // in between cannot meet a path whose file does not exist yet.
        chats.addMessages(chat, {message});
        return noteOf(message);
    }

    // A note the overlay reports although the service's refresh does not read it (too old).
    VoiceNote oldNote(const std::string& id, std::chrono::hours age) {
        // No row is added to the chat, so the service learns of this note through setVisible
        // alone. That holds whatever the age, and one test uses it with a note that is only an
        // hour old.
        FixtureMessage message;
        message.stanzaId = id;
        message.date = clock->now() - age;
        message.mediaPath = "Media/" + id + ".opus";
        chats.writeMediaFile(*message.mediaPath, "opus bytes");
        return noteOf(message);
    }

    // Builds the note as the overlay would hand it over. The stanza id is dereferenced unchecked
    // and must be set; a missing duration becomes 0.
    VoiceNote noteOf(const FixtureMessage& message) const {
        VoiceNote note;
        note.id = *message.stanzaId;
        note.chat = "Ana";
        note.date = message.date;
        note.duration = message.duration.value_or(0);
        note.mediaPath = message.mediaPath;
        note.mediaRoot = chats.mediaRoot();
        return note;
    }

    // A service with the test's delays; `start` runs it.
    TranscriptionService& makeService() {
        // Kept in the fixture so that the destructor can tell when the last save has let go of it.
        store = transcriptCache();
        service = std::make_unique<TranscriptionService>(db, store, transcriber, power, clock);
        // Retry timers run in real time while due times are judged by the manual clock. With this
        // low floor the loop can wake again and again while the clock stands still, which the
        // retry tests rely on when they wait for two more passes.
        service->timing().retryTimerMinimum = 1ms;
        service->setOnChange([this] { ++changes; });
        return *service;
    }

    TranscriptionService& startService() {
        // A service already made is kept, so a test can call makeService, change its timing and
        // then start that same service.
        if (!service) makeService();
        service->start();
        return *service;
    }

    // Runs the event loop until the work loop sleeps until woken.
    bool settled() { return waitUntil([this] { return service->isWaiting(); }); }

    // Runs the event loop until the loop has woken again and gone back to sleep.
    bool passedAndSettled(int passesBefore) {
        // Checking isWaiting alone would succeed at once, before the loop has reacted to the
        // wake-up. The pass count must therefore be read before the event that wakes the loop.
        return waitUntil([&] { return service->loopPasses() > passesBefore && service->isWaiting(); });
    }

    bool isDone(const VoiceNote& note) { return service->state(note).kind() == NoteState::Kind::done; }

    test::LogCapture log;
    // The order of these members matters: chats is built inside dir, the chat is added to chats,
    // and db opens the paths that chats names.
    test::TempDir dir;
    fixtures::ChatStoreBuilder chats{dir / "container"};
    std::int64_t chat = chats.addChat({"Ana", "491701234567@s.whatsapp.net", {}});
    std::shared_ptr<WADatabase> db = WADatabase::init(chats.databasePath(), chats.mediaRoot());
    // Declared before the transcriber, and so destroyed after it, because the transcriber points
    // to it.
    ModelStatus status;
    std::shared_ptr<test::ScriptedTranscriber> transcriber = std::make_shared<test::ScriptedTranscriber>();
    std::shared_ptr<platform::FakePowerState> power = std::make_shared<platform::FakePowerState>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<TranscriptStore> store;
    std::unique_ptr<TranscriptionService> service;
    // Counts the change callbacks of services made by makeService; tests compare it before and
    // after a call to see whether that call notified.
    int changes = 0;
};

TEST_F(TranscriptionServiceTest, VisibleNotesComeFirstAndPreemptOnlyBackgroundWork) {
    addNote("OLDEST01-background", 5h);
    addNote("NEWEST01-background", 1h);
    const auto visible = oldNote("VISIBLE1-twenty-days", 20 * 24h);
    const auto secondVisible = oldNote("VISIBLE2-three-weeks", 21 * 24h);
    // Each transcription now stays open until releaseTranscription ends it, so the test decides
    // what is in progress when a note becomes visible.
    transcriber->holdTranscriptions = true;
    startService();
    ASSERT_TRUE(waitUntil([&] { return transcriber->calls.size() == 1; }));
    // The note being transcribed still counts as pending: NEWEST01 is in progress and OLDEST01
    // waits, which makes 2. The two old notes have no row and are unknown so far.
    EXPECT_EQ(service->stats().pending, 2) << "a note older than two weeks waits until it is seen";

    const int changesBefore = changes;
    service->setVisible({visible});
    EXPECT_EQ(changes, changesBefore) << "the overlay reads states on its own schedule";
    // The visible note is queued within setVisible itself, before the event loop runs again: 2
    // becomes 3.
    EXPECT_EQ(service->stats().pending, 3);
    ASSERT_TRUE(waitUntil([&] { return transcriber->calls.size() == 2; }));
    EXPECT_EQ(occurrences(log.text(), "] preempted background note NEWEST01 for visible voice note\n"), 1u) << log.text();
    // Preemption is not a failure. The note goes back to the queue without using up one of its
    // attempts.
    EXPECT_FALSE(service->failure("NEWEST01-background"));

    // Another visible note waits for the visible one being transcribed.
    service->setVisible({visible, secondVisible});
    // A true result means that a held transcription was there to be released, so VISIBLE1 was
    // still running after the second setVisible.
    EXPECT_TRUE(transcriber->releaseTranscription()) << "the visible transcription was not cancelled";
    // Call 3 is VISIBLE2, call 4 is NEWEST01 again from the start, and call 5 is OLDEST01. Waiting
    // for each call before releasing keeps a release from coming too early.
    for (size_t call = 3; call <= 5; ++call) {
        ASSERT_TRUE(waitUntil([&] { return transcriber->calls.size() == call; }));
        EXPECT_TRUE(transcriber->releaseTranscription());
    }
    ASSERT_TRUE(settled());
    EXPECT_EQ(transcriber->calls, (std::vector<std::string>{"NEWEST01-background", "VISIBLE1-twenty-days", "VISIBLE2-three-weeks",
                                                            "NEWEST01-background", "OLDEST01-background"}));
    EXPECT_EQ(occurrences(log.text(), "preempted"), 1u);
    EXPECT_EQ(service->state(visible), NoteState::done("words of VISIBLE1-twenty-days", "en"));
    const auto stats = service->stats();
    // Five calls but four notes done, since the preempted call of NEWEST01 gave no transcript.
    EXPECT_EQ(stats.done, 4);
    EXPECT_EQ(stats.pending, 0);
    EXPECT_FALSE(stats.working);
}

// A 4-hour note held the queue for minutes while a note the user looked at waited.
TEST_F(TranscriptionServiceTest, ALongNoteYieldsToANewlyShownNoteBetweenWindowsAndResumes) {
    const auto longNote = addNote("LONGNOTE-four-hours", 2h);
    const auto shown = addNote("SHOWN001-just-arrived", 1h);
    // A release ends one window, so the long note needs three releases and the shown note one.
    transcriber->windows = [](const std::filesystem::path& file) { return file.stem().string().starts_with("LONG") ? 3u : 1u; };
    transcriber->holdTranscriptions = true;
    makeService();
    // Made visible before the start, so the long note is the first job and counts as visible work.
    // As background work it would come after the newer SHOWN001 and could be preempted in the
    // middle of a window.
    service->setVisible({longNote});
    startService();
    ASSERT_TRUE(waitUntil([&] { return transcriber->calls.size() == 1; }));

    service->setVisible({longNote, shown});
    EXPECT_TRUE(transcriber->releaseTranscription()) << "a visible note is not preempted within its window";
    ASSERT_TRUE(waitUntil([&] { return transcriber->calls.size() == 2; }));
    EXPECT_EQ(transcriber->calls.back(), "SHOWN001-just-arrived");
    EXPECT_NE(log.text().find("] paused long note LONGNOTE after "), std::string::npos) << log.text();
    EXPECT_EQ(service->state(longNote), NoteState::queued()) << "a part of a note is not its transcript";
    EXPECT_FALSE(service->failure(longNote.id));

    EXPECT_TRUE(transcriber->releaseTranscription());
    // The third call is the long note being taken up again, and it is held once more in its second
    // window.
    ASSERT_TRUE(waitUntil([&] { return isDone(shown) && transcriber->calls.size() == 3; }));
    EXPECT_FALSE(isDone(longNote));
    // The last two windows, with nothing else waiting.
    EXPECT_TRUE(transcriber->releaseTranscription());
    // The third window belongs to the same call, so the number of calls cannot show when it
    // begins. Polling the release until it succeeds does.
    ASSERT_TRUE(waitUntil([&] { return transcriber->releaseTranscription(); }));
    ASSERT_TRUE(waitUntil([&] { return isDone(longNote); }));
    EXPECT_EQ(transcriber->calls, (std::vector<std::string>{"LONGNOTE-four-hours", "SHOWN001-just-arrived", "LONGNOTE-four-hours"}));
    // One entry per call: the long note starts at window 0, the shown note at 0, and the long note
    // again at 1 because its first window was already finished.
    EXPECT_EQ(transcriber->startedAtWindow, (std::vector<std::size_t>{0, 0, 1})) << "resumed where it stopped";
    TranscriptStore cache(Paths::storeDB(), Paths::store());
    // The state turns done before the save has necessarily reached the disk, so the cache is
    // polled through a store of its own.
    ASSERT_TRUE(waitUntil([&] { return test::await(cache.load()).contains(longNote.id); }));
    EXPECT_EQ(test::await(cache.load()).at(longNote.id).text, "words of LONGNOTE-four-hours");
}

TEST_F(TranscriptionServiceTest, LowPowerAndHeatHoldBackTheBacklogButNotVisibleNotes) {
    // Set before the start, so the loop never sees a moment in which the backlog may run.
    power->setLowPowerMode(true);
    const auto first = addNote("FIRST001", 3h);
    addNote("SECOND01", 2h);
    addNote("THIRD001", 1h);
    startService();
    ASSERT_TRUE(waitUntil([&] { return service->stats().pending == 3; }));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(transcriber->calls.empty());
    EXPECT_TRUE(service->backlogPausedForPower());

    // The visible note is transcribed although Low Power Mode is still on; the other two stay
    // pending.
    service->setVisible({first});
    ASSERT_TRUE(waitUntil([&] { return isDone(first); }));

    // The heat turns serious before Low Power Mode ends, so one reason to pause takes over from
    // the other without a gap in which the backlog could start.
    power->setThermalState(ThermalState::serious);
    int passes = service->loopPasses();
    power->setLowPowerMode(false);
    ASSERT_TRUE(passedAndSettled(passes));
    EXPECT_EQ(transcriber->calls.size(), 1u) << "serious heat holds the backlog back too";
    EXPECT_TRUE(service->backlogPausedForPower());

    // Fair heat does not hold the backlog back. The rest then runs newest first, THIRD001 before
    // SECOND01, while FIRST001 was already done as a visible note.
    power->setThermalState(ThermalState::fair);
    EXPECT_FALSE(service->backlogPausedForPower());
    ASSERT_TRUE(waitUntil([&] { return service->stats().pending == 0 && service->isWaiting(); }));
    EXPECT_EQ(transcriber->calls, (std::vector<std::string>{"FIRST001", "THIRD001", "SECOND01"}));
}

TEST_F(TranscriptionServiceTest, AFailingNoteIsRetriedAfterEachDelayAndThenLeftAlone) {
    // Three delays allow four attempts: the first one and a retry after 20, 50 and 100 ms. The
    // fourth failure finds no delay left and gets no retry time.
    const std::vector<Seconds> delays{20ms, 50ms, 100ms};
    makeService().timing().retryDelays = delays;
    transcriber->answer = [](const std::filesystem::path&) { return Outcome<Transcript>(Error{"audio", 3, "Not an Ogg file"}); };
    const auto note = addNote("FAILING1-note", 1h);
    startService();

    for (int attempt = 1; attempt <= 4; ++attempt) {
        ASSERT_TRUE(waitUntil([&] { return service->failure(note.id) && service->failure(note.id)->attempts == attempt; }));
        EXPECT_EQ(transcriber->calls.size(), static_cast<size_t>(attempt));
        const auto failure = *service->failure(note.id);
        EXPECT_EQ(failure.error, "Not an Ogg file");
        if (attempt == 4) {
            EXPECT_FALSE(failure.retryAt) << "no automatic retry after the fourth failure";
            break;
        }
        const auto delay = delays[static_cast<size_t>(attempt - 1)];
        // The cast brings the delay to the clock's own tick, without which an exact comparison
        // with the stored time could fail on rounding. It holds because the clock has not moved
        // since the failure.
        ASSERT_EQ(failure.retryAt, clock->now() + std::chrono::duration_cast<Clock::TimePoint::duration>(delay));
        // The retry timer wakes the loop, but the note is not tried before it is due.
        const int passes = service->loopPasses();
        ASSERT_TRUE(waitUntil([&] { return service->loopPasses() >= passes + 2; }));
        EXPECT_EQ(transcriber->calls.size(), static_cast<size_t>(attempt));
        // Makes the note due, so that the next wake-up by the retry timer starts the following
        // attempt.
        clock->advance(delay);
    }
    for (int attempt = 1; attempt <= 4; ++attempt) {
        EXPECT_EQ(occurrences(log.text(), "] failed FAILING1 (attempt " + std::to_string(attempt) + "): Not an Ogg file\n"), 1u);
    }
    EXPECT_EQ(service->state(note), NoteState::failed("Not an Ogg file"));

    // A day later and woken again, the note costs one pass and nothing more.
    ASSERT_TRUE(settled());
    clock->advance(24h);
    const int passes = service->loopPasses();
    // The mode is off already, but setting it still wakes the loop, and that is all this step
    // needs.
    power->setLowPowerMode(false);
    ASSERT_TRUE(passedAndSettled(passes));
    // Gives a leftover timer real time to fire; if one did, the pass count below would be higher
    // than one more.
    test::processEventsFor(100ms);
    EXPECT_EQ(service->loopPasses(), passes + 1);
    EXPECT_EQ(transcriber->calls.size(), 4u);
    EXPECT_EQ(occurrences(log.text(), "] failed "), 4u);
}

TEST_F(TranscriptionServiceTest, AReplacedFileClearsAFailure) {
    makeService().timing().retryDelays = {};  // the first failure is final
    transcriber->answer = [](const std::filesystem::path& file) {
        // The outcome depends on the bytes in the file, so rewriting a note's file is what turns
        // its failure into a success.
        if (test::readFile(file) == "complete download") return Outcome<Transcript>(test::ScriptedTranscriber::transcriptOf(file));
        return Outcome<Transcript>(Error{"audio", 4, "Truncated Ogg page"});
    };
    const auto seen = addNote("SEEN0001-in-chat", 2h, "cut off");
    const auto backlog = addNote("BACKLOG1-note", 3h, "cut off");
    startService();
    ASSERT_TRUE(waitUntil([&] { return service->failure(seen.id) && service->failure(backlog.id) && service->isWaiting(); }));

    // Being shown again is not enough to clear a final failure; the file itself has to differ from
    // the one that failed.
    service->setVisible({seen});
    ASSERT_TRUE(settled());
    EXPECT_EQ(transcriber->calls.size(), 2u) << "the same file is not tried again";

    // Reported visible with a new file: tried again at once.
    chats.writeMediaFile(*seen.mediaPath, "complete download");
    service->setVisible({seen});
    ASSERT_TRUE(waitUntil([&] { return isDone(seen); }));

    // In the backlog: the next refresh that reads the database notices the new file.
    chats.writeMediaFile(*backlog.mediaPath, "complete download");
    service->refresh();
    ASSERT_TRUE(settled());
    EXPECT_EQ(service->state(backlog), NoteState::failed("Truncated Ogg page")) << "the database did not change";
    // Adding a note changes the database, so the next refresh reads it in full. This note has no
    // audio and therefore adds no call, which leaves 4: two failures and two successes.
    addNote("NOTYET01-not-downloaded", 1h, "");
    service->refresh();
    ASSERT_TRUE(waitUntil([&] { return isDone(backlog); }));
    EXPECT_EQ(transcriber->calls.size(), 4u);
}

// Notes failed for good while the media folder could not be read, and stayed failed once it could.
TEST_F(TranscriptionServiceTest, NotesFailedOnAnUnreadableMediaFolderAreTriedAgainOnceItCanBeRead) {
    makeService().timing().retryDelays = {};  // the first failure is final
    const auto note = addNote("LOCKED01-media-folder", 1h);
    const auto media = chats.mediaRoot() / "Media";
    std::filesystem::permissions(media, std::filesystem::perms::none);
    {
        // Root may read a directory whatever its permission bits say, so the failure has to be
        // provoked without that privilege.
        const test::WithoutPrivilege user;
        startService();
        ASSERT_TRUE(waitUntil([&] { return service->failure(note.id) && service->isWaiting(); }));
    }
    EXPECT_EQ(service->state(note), NoteState::failed("WhatsApp's media folder cannot be read: Permission denied"));
    // The unreadable folder is noticed before the transcriber is asked, so this failure costs no
    // call.
    EXPECT_TRUE(transcriber->calls.empty());

    std::filesystem::permissions(media, std::filesystem::perms::owner_all);
    service->refresh();  // as the refresh timer does, with nothing new in the database
    // A replaced file in the backlog is noticed once the database changes, whereas this failure is
    // lifted by a refresh that finds the database unchanged.
    ASSERT_TRUE(waitUntil([&] { return isDone(note); }));
    EXPECT_EQ(transcriber->calls, std::vector<std::string>{"LOCKED01-media-folder"});
}

TEST_F(TranscriptionServiceTest, ModelLoadBacksOffAndRecovers) {
    const std::vector<Seconds> backoff{20ms, 50ms, 100ms};
    makeService().timing().loadBackoff = backoff;
    // Each start takes one scripted outcome. The first two fail, and the third finds none left and
    // succeeds.
    transcriber->startOutcomes = {Error{"engine", 5, "No space left on device"}, Error{"engine", 5, "No space left on device"}};
    const auto note = addNote("WAITING1-for-model", 1h);
    startService();

    for (int attempt = 1; attempt <= 2; ++attempt) {
        // Waits for the load to have ended as well, so that its error and its retry time can be
        // read.
        ASSERT_TRUE(waitUntil([&] { return service->loadAttempts() == attempt && !service->loading(); }));
        const auto delay = backoff[static_cast<size_t>(attempt - 1)];
        ASSERT_EQ(service->loadRetryAt(), clock->now() + std::chrono::duration_cast<Clock::TimePoint::duration>(delay));
        // The note itself has not failed; while the model cannot be loaded, a note waiting for it
        // shows the load error instead.
        EXPECT_EQ(service->state(note), NoteState::failed("Speech model unavailable: No space left on device"));
        const int passes = service->loopPasses();
        ASSERT_TRUE(waitUntil([&] { return service->loopPasses() >= passes + 2; }));
        EXPECT_EQ(transcriber->starts, attempt) << "no load before the back-off ends";
        // The third load falls due after 20 + 50 ms on the manual clock; the 100 ms entry is never
        // used.
        clock->advance(delay);
    }
    ASSERT_TRUE(waitUntil([&] { return isDone(note); }));
    EXPECT_EQ(transcriber->starts, 3);
    // A successful load clears the attempt count, the retry time and the error together.
    EXPECT_EQ(service->loadAttempts(), 0);
    EXPECT_FALSE(service->loadRetryAt());
    EXPECT_FALSE(service->loadError());
    EXPECT_EQ(occurrences(log.text(), "] transcriber failed to start (attempt 1): No space left on device\n"), 1u);
    EXPECT_EQ(occurrences(log.text(), "] transcriber failed to start (attempt 2): No space left on device\n"), 1u);
    EXPECT_EQ(occurrences(log.text(), "transcriber failed to start"), 2u);
}

TEST_F(TranscriptionServiceTest, AfterTheLastLoadRetryOnlyRetryLoadTriesAgain) {
    makeService().timing().loadBackoff = {};  // the first failure uses up the retries
    transcriber->startOutcomes = {Error{"engine", 6, "Model file damaged"}};
    const auto note = addNote("WAITING2-for-model", 1h);
    startService();
    ASSERT_TRUE(waitUntil([&] { return service->loadError() && service->isWaiting(); }));
    EXPECT_FALSE(service->loadRetryAt());

    // An ordinary wake-up must not start another load once the retries are used up, so starts
    // stays at 1.
    const int passes = service->loopPasses();
    power->setLowPowerMode(false);
    ASSERT_TRUE(passedAndSettled(passes));
    EXPECT_EQ(transcriber->starts, 1);
    EXPECT_EQ(service->state(note), NoteState::failed("Speech model unavailable: Model file damaged"));

    const int changesBefore = changes;
    service->retryLoad();
    // retryLoad clears the error and notifies before it returns; the event loop has not run in
    // between.
    EXPECT_GT(changes, changesBefore);
    EXPECT_FALSE(service->loadError());
    ASSERT_TRUE(waitUntil([&] { return isDone(note); }));
    EXPECT_EQ(transcriber->starts, 2);
}

// The first launch loads (downloads) the model even with nothing to do, and every idle loop unloads
// it after the delay that the power state and the override choose.
TEST_F(TranscriptionServiceTest, FirstRunLoadsTheModelWithoutNotesAndUnloadsItWhenIdle) {
    // The three delays of a case are the override, the one for normal power and the one for Low
    // Power Mode.
    struct Case {
        const char* name;
        bool lowPower;
        std::optional<Seconds> override;
        Seconds normal;
        Seconds lowPowerDelay;
    };
    // In each case the delay that should win is 20 ms and the others are an hour, so a wrong
    // choice leaves the model loaded and the wait for the unload fails. In the last case the
    // override wins although Low Power Mode is on.
    const Case cases[] = {
        {"normal", false, std::nullopt, 20ms, 1h},
        {"Low Power Mode", true, std::nullopt, 1h, 20ms},
        {"override", true, 20ms, 1h, 1h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = std::make_shared<test::ScriptedTranscriber>();
        // A model that has not been prepared makes firstRunSetup true, and that alone is why the
        // service loads it without any note. Once it is loaded, firstRunSetup turns false.
        model->prewarmed = false;
        power->setLowPowerMode(c.lowPower);
        {
            // Lives in a block of its own so that it is destroyed before the check that nothing
            // holds the model any longer.
            TranscriptionService firstRun(db, transcriptCache(), model, power, clock);
            auto& timing = firstRun.timing();
            timing.idleUnloadDelay = c.normal;
            timing.lowPowerIdleUnloadDelay = c.lowPowerDelay;
            timing.idleUnloadDelayOverride = c.override;
            EXPECT_TRUE(firstRun.firstRunSetup());
            firstRun.start();
            ASSERT_TRUE(waitUntil([&] { return model->unloads == 1; }));
            EXPECT_EQ(model->starts, 1);
            EXPECT_FALSE(firstRun.firstRunSetup());
            EXPECT_TRUE(model->calls.empty());
        }
        EXPECT_TRUE(waitUntil([&] { return model.use_count() == 1; }));
    }

    // A model prepared before is not loaded without work.
    startService();
    ASSERT_TRUE(settled());
    EXPECT_EQ(transcriber->starts, 0);
}

TEST_F(TranscriptionServiceTest, StopDuringATranscriptionRecordsNothingAndUnloadsTheModel) {
    transcriber->holdTranscriptions = true;
    const auto note = addNote("STOPPED1-midway", 1h);
    startService();
    ASSERT_TRUE(waitUntil([&] { return service->stats().working; }));

    service->stop();
    // The work ends while the event loop runs, not necessarily within stop. The unload is checked
    // right after this, so it must have happened by the time working turns false.
    ASSERT_TRUE(waitUntil([&] { return !service->stats().working; }));
    EXPECT_EQ(transcriber->unloads, 1);
    EXPECT_FALSE(service->failure(note.id));
    // A stopped transcription leaves the note as it was before: queued, with no failure recorded.
    EXPECT_EQ(service->state(note), NoteState::queued());
    const auto text = log.text();
    EXPECT_EQ(text.find("] failed "), std::string::npos) << text;
    EXPECT_EQ(text.find("preempted"), std::string::npos) << text;
    EXPECT_EQ(transcriber->calls.size(), 1u);
}

// Destroying the service ends its work quietly wherever the loop stands.
TEST_F(TranscriptionServiceTest, ADestroyedServiceEndsItsWorkQuietly) {
    enum class Phase { loadingModel, transcribing, waiting };
    addNote("DESTROY1-note", 1h);
    // No phase lets the note finish, so the same row is still there to be worked on in the next
    // one.
    for (const auto phase : {Phase::loadingModel, Phase::transcribing, Phase::waiting}) {
        SCOPED_TRACE(static_cast<int>(phase));
        // A new transcriber for each phase starts with fresh counters and can be checked on its
        // own for references that remain.
        transcriber = std::make_shared<test::ScriptedTranscriber>();
        transcriber->holdStarts = phase == Phase::loadingModel;
        transcriber->holdTranscriptions = phase == Phase::transcribing;
        // Low Power Mode keeps the note pending while the loop sleeps, which is the state the
        // waiting phase needs.
        power->setLowPowerMode(phase == Phase::waiting);
        makeService();
        startService();
        ASSERT_TRUE(waitUntil([&] {
            switch (phase) {
                case Phase::loadingModel: return service->loading();
                case Phase::transcribing: return service->stats().working;
                case Phase::waiting: return service->stats().pending == 1 && service->isWaiting();
            }
            return false;
        }));
        service.reset();
        // Read after the destruction, so callbacks made while the service is being destroyed are
        // allowed and later ones are not.
        const int changesAtDestruction = changes;
        ASSERT_TRUE(waitUntil([&] { return transcriber.use_count() == 1; }));
        EXPECT_EQ(changes, changesAtDestruction);
        // One unload is expected in each phase, even when the service is destroyed while the model
        // is still loading.
        EXPECT_EQ(transcriber->unloads, 1);
    }
}

TEST_F(TranscriptionServiceTest, WakeUpsDuringATranscriptionCollapseIntoOneExtraPass) {
    transcriber->holdTranscriptions = true;
    // Start-up wakes the loop more than once; count only from its first sleep.
    startService();
    ASSERT_TRUE(settled());
    // Without a row in the chat the note cannot be queued by a refresh, so setVisible is the one
    // event that brings it in.
    const auto first = oldNote("QUIET001", 1h);
    service->setVisible({first});
    ASSERT_TRUE(waitUntil([&] { return service->stats().working; }));
    // Read while the transcription is held. After the release the loop needs one more pass to find
    // that nothing is left, and then sleeps.
    int passes = service->loopPasses();
    transcriber->releaseTranscription();
    ASSERT_TRUE(waitUntil([&] { return isDone(first) && service->isWaiting(); }));
    EXPECT_EQ(service->loopPasses(), passes + 1) << "without wake-ups the loop sleeps after one pass";

    const auto second = oldNote("WOKEN001", 20 * 24h);
    service->setVisible({second});
    ASSERT_TRUE(waitUntil([&] { return service->stats().working; }));
    passes = service->loopPasses();
    // Neither value holds work back; the two calls are here for their wake-ups. Both arrive during
    // the transcription and together add one pass to the usual one, giving 2. If each had its own
    // pass, the count would be 3.
    power->setLowPowerMode(false);
    power->setThermalState(ThermalState::nominal);
    transcriber->releaseTranscription();
    ASSERT_TRUE(waitUntil([&] { return isDone(second) && service->isWaiting(); }));
    EXPECT_EQ(service->loopPasses(), passes + 2);
}

TEST_F(TranscriptionServiceTest, StateFollowsTheFirstRuleThatApplies) {
    {
        // Seeds the cache before the service exists, and awaiting the save makes sure that the
        // transcript is stored by then.
        TranscriptStore cache(Paths::storeDB(), Paths::store());
        test::await(cache.save("FINISHED-earlier", Transcript{"see you at nine", "en", 2.0, {}, "base"}));
    }
    const auto withFile = addNote("WITHFILE-note", 1h);
    const auto withoutFile = addNote("NOFILE01-note", 2h, "");
    const auto finished = addNote("FINISHED-earlier", 3h);
    makeService();
    EXPECT_EQ(service->state(withFile), NoteState::queued());
    EXPECT_EQ(service->state(withoutFile), NoteState::notDownloaded());
    EXPECT_EQ(service->state(finished), NoteState::queued()) << "the cache is not loaded yet";

    transcriber->holdStarts = true;
    startService();
    // The cached transcripts are loaded by the time the model starts loading, so the finished note
    // can be checked as done below.
    ASSERT_TRUE(waitUntil([&] { return service->loading(); }));
    EXPECT_EQ(service->state(withFile), NoteState::preparing("Loading speech model\u2026"));
    const int changesBefore = changes;
    status.update(ModelPhase::downloading(0.43));
    // The phase change is passed on within update itself, exactly once, without the event loop
    // running.
    EXPECT_EQ(changes, changesBefore + 1) << "a model phase change refreshes cards and menu";
    EXPECT_EQ(service->state(withFile), NoteState::preparing("Downloading speech model (43%)\u2026"));
    // A missing file and a cached transcript are decided before the state of the model is
    // considered, so neither note changes while the model loads or after the load fails.
    EXPECT_EQ(service->state(withoutFile), NoteState::notDownloaded());
    EXPECT_EQ(service->state(finished), NoteState::done("see you at nine", "en"));

    // Scripted while the start is still held, so it is this very start that fails when released.
    transcriber->startOutcomes = {Error{"engine", 7, "Download interrupted"}};
    transcriber->releaseStart();
    ASSERT_TRUE(waitUntil([&] { return service->loadError().has_value(); }));
    EXPECT_EQ(service->state(withFile), NoteState::failed("Speech model unavailable: Download interrupted"));
    EXPECT_EQ(service->state(withoutFile), NoteState::notDownloaded());
    EXPECT_EQ(service->state(finished), NoteState::done("see you at nine", "en"));

    // Changed before retryLoad, so the new load passes straight through and the following
    // transcription stops where its state can be seen.
    transcriber->holdStarts = false;
    transcriber->holdTranscriptions = true;
    transcriber->answer = [](const std::filesystem::path&) { return Outcome<Transcript>(Error{"audio", 8, "Unsupported codec"}); };
    service->retryLoad();
    ASSERT_TRUE(waitUntil([&] { return service->stats().working; }));
    EXPECT_EQ(service->state(withFile), NoteState::transcribing());
    transcriber->releaseTranscription();
    ASSERT_TRUE(waitUntil([&] { return service->failure(withFile.id).has_value(); }));
    EXPECT_EQ(service->state(withFile), NoteState::failed("Unsupported codec")) << "also while a retry is scheduled";
}

TEST_F(TranscriptionServiceTest, RetranscribeStartsOverAndDeletesTheCachedTranscript) {
    const auto note = addNote("AGAIN001-note", 1h);
    startService();
    ASSERT_TRUE(waitUntil([&] { return isDone(note); }));
    TranscriptStore cache(Paths::storeDB(), Paths::store());
    // Waits until the first transcript has been saved; otherwise its absence further down would
    // not show that anything was deleted.
    ASSERT_TRUE(waitUntil([&] { return test::await(cache.load()).contains(note.id); }));

    // With the second transcription held, no new transcript can be saved before the test has seen
    // the old one disappear.
    transcriber->holdTranscriptions = true;
    const int changesBefore = changes;
    service->retranscribe(note);
    EXPECT_EQ(changes, changesBefore + 1);
    // The old transcript is dropped and the note queued before retranscribe returns; the deletion
    // from the cache follows later and is polled for.
    EXPECT_EQ(service->state(note), NoteState::queued());
    ASSERT_TRUE(waitUntil([&] { return service->state(note) == NoteState::transcribing(); }));
    EXPECT_TRUE(waitUntil([&] { return !test::await(cache.load()).contains(note.id); }));

    transcriber->releaseTranscription();
    ASSERT_TRUE(waitUntil([&] { return isDone(note); }));
    EXPECT_EQ(transcriber->calls.size(), 2u);
}

TEST_F(TranscriptionServiceTest, AnUnreadableDatabaseChangesNothing) {
    power->setLowPowerMode(true);  // keeps the notes pending
    const auto waiting = addNote("WAITING3-note", 1h);
    const auto withoutFile = addNote("NOFILE02-note", 2h, "");
    startService();
    // One, not two: a note without a file is not pending.
    ASSERT_TRUE(waitUntil([&] { return service->stats().pending == 1; }));

    // Without this table the reader's query fails, while the database itself can still be opened.
    chats.execute("alter table ZWAMEDIAITEM rename to ZMOVEDAWAY");
    service->refresh();
    // The checks below would also pass if the refresh had not run yet, so the test first waits for
    // its error to appear in the log.
    ASSERT_TRUE(waitUntil([&] { return log.text().find("no such table: ZWAMEDIAITEM") != std::string::npos; })) << log.text();
    ASSERT_TRUE(settled());
    EXPECT_EQ(service->stats().pending, 1);
    EXPECT_EQ(service->state(waiting), NoteState::queued());
    EXPECT_EQ(service->state(withoutFile), NoteState::notDownloaded());

    chats.execute("alter table ZMOVEDAWAY rename to ZWAMEDIAITEM");
    // The new note shows that refreshing works again after the failure: the waiting note and this
    // one make 2.
    addNote("ARRIVED1-note", 1h);
    service->refresh();
    ASSERT_TRUE(waitUntil([&] { return service->stats().pending == 2; }));
}

// A retry that falls due while Low Power Mode holds its note back must not keep waking the loop.
TEST_F(TranscriptionServiceTest, AnIdleLoopSleepsUntilWoken) {
    makeService().timing().retryDelays = {10ms};
    transcriber->answer = [](const std::filesystem::path&) { return Outcome<Transcript>(Error{"audio", 9, "Bad page"}); };
    addNote("HELDBACK-note", 1h);
    startService();
    ASSERT_TRUE(waitUntil([&] { return transcriber->calls.size() == 1 && service->isWaiting(); }));

    // Low Power Mode comes on before the clock moves, so the retry, due after 10 ms, is already
    // held back when the clock jumps by a second.
    power->setLowPowerMode(true);
    clock->advance(1s);
    const int passes = service->loopPasses();
    ASSERT_TRUE(passedAndSettled(passes));
    const int idlePasses = service->loopPasses();
    // If the overdue retry set its timer again, the floor of 1 ms would let it wake the loop many
    // times in these 200 ms.
    test::processEventsFor(200ms);
    EXPECT_EQ(service->loopPasses(), idlePasses);

    // The held retry is not lost: the end of Low Power Mode wakes the loop and the second call
    // follows.
    power->setLowPowerMode(false);
    ASSERT_TRUE(waitUntil([&] { return transcriber->calls.size() == 2; }));
}

// The demo home transcribed by the real reader, watcher and transcriber with a random-weight model
// served from a loopback endpoint; a note that arrives later is picked up through the watcher.
TEST(TranscriptionServiceDemoTest, EveryDownloadedDemoNoteEndsDoneOrFailedAndANewNoteIsPickedUp) {
    fixtures::buildDemoHome(Paths::home());
    test::TempDir scratch;
    test::LoopbackServer server;
    test::serveRandomTinyModel(server, scratch.path());
    // Set before the transcriber is made, so the model is fetched from the loopback server.
    qputenv(engine::modelEndpointVariable, QByteArray::fromStdString(server.url()));

    ModelStatus status;
    auto transcriber = std::make_shared<Transcriber>("tiny", &status);
    auto db = WADatabase::init(Paths::chatDB(), Paths::mediaRoot());
    ASSERT_TRUE(db);
    auto notes = test::await(db->recentNotes(std::chrono::system_clock::now() - 14 * 24h, 300));
    ASSERT_TRUE(notes.hasValue());
    ASSERT_EQ(notes.value().size(), 16u);

    DBWatcher watcher;
    // No clock is passed here, so the short retry delays below pass in real time.
    TranscriptionService service(db, transcriptCache(), transcriber, std::make_shared<platform::FakePowerState>());
    service.timing().retryDelays = {10ms, 10ms, 10ms};
    // A change to the database reaches the service through this observer; the test itself never
    // calls refresh.
    watcher.addObserver([&service] { service.refresh(); });
    watcher.start();
    service.start();

    const auto finished = [&](const VoiceNote& note) {
        const auto state = service.state(note);
        if (state.kind() == NoteState::Kind::done) return true;
        const auto failure = service.failure(note.id);
        // A failed model load also shows a note as failed, so the note must have a failure of its
        // own, and one without a retry time, before it counts as finished.
        return state.kind() == NoteState::Kind::failed && failure && !failure->retryAt;
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            // Notes without a file are left out, since they stay not downloaded and would keep the
            // wait from ending.
            return std::all_of(notes.value().begin(), notes.value().end(),
                               [&](const VoiceNote& note) { return !note.mediaPath || finished(note); });
        },
        10min));

    TranscriptStore cache(Paths::storeDB(), Paths::store());
    // Of the 16 notes one has no file and one is damaged, which leaves 14 transcripts to be saved.
    ASSERT_TRUE(waitUntil([&] { return test::await(cache.load()).size() == 14; }));
    const auto cached = test::await(cache.load());
    for (const auto& note : notes.value()) {
        SCOPED_TRACE(note.id);
        const auto state = service.state(note);
        if (note.id == "DEMO-NOT-DOWNLOADED") {
            EXPECT_EQ(state, NoteState::notDownloaded());
        } else if (note.id == "DEMO-DAMAGED") {
            // Decoding the damaged file directly yields the expected message, so the test does not
            // depend on its exact wording.
            const auto decoded = AudioLoader::load16kMono(*note.audioFile());
            ASSERT_TRUE(decoded.isError());
            EXPECT_EQ(state, NoteState::failed(decoded.error().description));
        } else {
            EXPECT_EQ(state.kind(), NoteState::Kind::done);
            ASSERT_TRUE(cached.contains(note.id));
            // A model with random weights gives no text that could be known beforehand, so the
            // saved text is compared with the one the service reports.
            EXPECT_EQ(cached.at(note.id).text, state.text());
        }
    }

    auto chats = fixtures::ChatStoreBuilder::reopen(Paths::waContainer());
    const auto audio = fixtures::encodeOggOpus(fixtures::speak("See you at the station at five.", "en-us", 170, 4.0));
    // Written before the row is added below, so the file is already there when the watcher's
    // refresh finds the note.
    chats.writeMediaFile("Media/DEMO-ARRIVED.opus", std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
    FixtureMessage arrived;
    arrived.stanzaId = "DEMO-ARRIVED";
    arrived.date = std::chrono::system_clock::now();
    arrived.duration = 4.0;
    arrived.mediaPath = "Media/DEMO-ARRIVED.opus";
    chats.addMessages(1, {arrived});
    // Built by hand rather than read back from the database; the id ties it to the row that the
    // service reads.
    VoiceNote note;
    note.id = "DEMO-ARRIVED";
    note.mediaPath = arrived.mediaPath;
    note.mediaRoot = Paths::mediaRoot();
    EXPECT_TRUE(waitUntil([&] { return service.state(note).kind() == NoteState::Kind::done; }, 5min));
    // The watcher stops first, so that it does not ask a stopped service to refresh.
    watcher.stop();
    service.stop();
}

}  // namespace
}  // namespace quorvel
