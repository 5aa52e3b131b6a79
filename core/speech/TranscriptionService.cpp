// The model's load state. The work loop makes every move but two: the check at start finds a
// model already in memory, and retryLoad() (R) clears a failure.
//
//      +---------------------- already in memory at start -----------------+
//      |                                                                   v
//   UNLOADED ------ work, or a first run ------> LOADING ---- started ---> LOADED
//    ^  ^  ^                                      | ^ |                      |
//    |  |  +------------- cancelled --------------+ | | failed               |
//    |  |                               retry due | | v                      |
//    |  +------------------- (R) ---------------- LOAD_FAILED                |
//    +----------------------------- idle unload -----------------------------+
//
//   UNLOADED     no model in memory; loaded once there is work, or at once on a first run (the
//                model was never prepared on this machine, which the menu says).
//   LOADING      transcriber->start() runs; every card shows the model's phase.
//   LOADED       notes are transcribed; the model is unloaded after the idle delay.
//   LOAD_FAILED  every card shows the error; loaded again once retryAt is due, never after the
//                backoff is used up (then only retryLoad() or a new launch tries again).
//
// A first run stays one through LOADING and LOAD_FAILED until the model loads. The count of failed
// loads stays through a cancelled load; a success ends it, and so does retryLoad(), which in
// LOADING only clears the count.
#include "core/speech/TranscriptionService.h"

#include "core/audio/AudioLoader.h"
#include "core/base/Logger.h"
#include "core/base/MainThread.h"
#include "core/base/UnicodeText.h"
#include "core/speech/TranscriptStore.h"

#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <coroutine>
#include <cstdio>
#include <map>
#include <stop_token>
#include <type_traits>
#include <variant>

namespace quorvel {

namespace {

using Seconds = TranscriptionService::Seconds;

// The largest number of notes one refresh asks the database for.
constexpr int refreshLimit = 300;
constexpr double secondsPerDay = 86'400;

// Log lines name a note by the first 8 characters of its id.
std::string logId(const std::string& id) {
    return unicode::toUtf8(unicode::firstCharacters(unicode::fromUtf8(id), 8));
}

// Rounds up, so that a timer does not fire just before its deadline, when isPending would still
// say no: 1500.2 ms becomes 1501. Zero and negative delays become 1 ms.
std::chrono::milliseconds timerInterval(Seconds delay) {
    return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(delay));
}

Clock::TimePoint after(Clock::TimePoint now, Seconds delay) {
    return now + std::chrono::duration_cast<Clock::TimePoint::duration>(delay);
}

Clock::TimePoint before(Clock::TimePoint now, Seconds delay) {
    return now - std::chrono::duration_cast<Clock::TimePoint::duration>(delay);
}

// fileStamp()'s stamp of a file it cannot look at.
constexpr std::string_view noFileStamp = "-";

std::string stampOf(const VoiceNote& note) {
    const auto file = note.audioFile();
    return file ? fileStamp(*file) : std::string(noFileStamp);
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string transcribedLine(const VoiceNote& note, const Transcript& transcript) {
    return "transcribed " + logId(note.id) + " (" + fixed(note.duration, 0) + "s audio) in " +
           fixed(transcript.seconds, 1) + "s [" + transcript.language.value_or("?") + ", " +
           std::to_string(unicode::characterCount(unicode::fromUtf8(transcript.text))) + " chars]";
}

// Work that nobody waits for; each holds what it uses.
QCoro::Task<void> saveTranscript(std::shared_ptr<TranscriptStore> store, std::string id, Transcript transcript) {
    co_await store->save(std::move(id), std::move(transcript));
}

QCoro::Task<void> removeTranscript(std::shared_ptr<TranscriptStore> store, std::string id) {
    co_await store->remove(std::move(id));
}

QCoro::Task<void> unloadModel(std::shared_ptr<SpeechTranscribing> transcriber) { co_await transcriber->unload(); }

// The transcription of one note: a note whose stored path leads outside the media folder has no file.
QCoro::Task<Outcome<Transcript>> transcribeNote(std::shared_ptr<SpeechTranscribing> transcriber, VoiceNote note,
                                                std::stop_token cancel, std::shared_ptr<TranscriptionProgress> progress) {
    auto file = note.findAudioFile();
    if (!file.hasValue()) co_return file.error();
    co_return co_await transcriber->transcribe(std::move(file).value(), note.duration, std::move(cancel), std::move(progress));
}

// The model's load states, drawn at the top of this file.
struct Unloaded {
    bool firstRun = false;
    int failedAttempts = 0;
};
struct Loading {
    bool firstRun = false;
    int failedAttempts = 0;
};
struct Loaded {};
struct LoadFailed {
    bool firstRun = false;
    int attempts = 0;
    std::string error;
    // What every card shows.
    NoteState cardState;
    // Absent once the backoff is used up.
    std::optional<Clock::TimePoint> retryAt;
};
using ModelLoad = std::variant<Unloaded, Loading, Loaded, LoadFailed>;

bool isFirstRun(const ModelLoad& load) {
    return std::visit([](const auto& state) {
        if constexpr (std::is_same_v<std::decay_t<decltype(state)>, Loaded>) {
            return false;
        } else {
            return state.firstRun;
        }
    }, load);
}

int failedLoads(const ModelLoad& load) {
    if (const auto* unloaded = std::get_if<Unloaded>(&load)) return unloaded->failedAttempts;
    if (const auto* loading = std::get_if<Loading>(&load)) return loading->failedAttempts;
    if (const auto* failed = std::get_if<LoadFailed>(&load)) return failed->attempts;
    return 0;
}

}  // namespace

struct TranscriptionService::State : std::enable_shared_from_this<State> {
    struct Candidate {
        VoiceNote note;
        bool visible = false;
    };

    // A long note's windows done so far, kept while it waits to resume.
    struct Partial {
        std::shared_ptr<TranscriptionProgress> progress;
        std::string fileStamp;
    };

    // The loop's wait: returns at once for a wake-up that came while the loop was busy.
    struct WakeUp {
        State& state;
        // A reference, so the token must outlive the wait. It does: pass hands over its own
        // parameter, which stays in the coroutine frame while suspended.
        const std::stop_token& stop;

        bool await_ready() const noexcept {
            // The flag is used up here, so several signals that came during one pass lead to one
            // further pass, not to several.
            const bool ready = state.pendingSignal || stop.stop_requested();
            state.pendingSignal = false;
            return ready;
        }
        // There is room for one handle, so only the loop may wait here.
        void await_suspend(std::coroutine_handle<> loop) const noexcept { state.waiter = loop; }
        void await_resume() const noexcept {}
    };

    State(std::shared_ptr<WADatabase> db, std::shared_ptr<TranscriptStore> store, std::shared_ptr<SpeechTranscribing> transcriber,
          std::shared_ptr<platform::PowerState> power, std::shared_ptr<const Clock> clock)
        : db(std::move(db)),
          transcriber(std::move(transcriber)),
          power(std::move(power)),
          clock(std::move(clock)),
          store(std::move(store)),
          ownStatus(this->transcriber->status() ? nullptr : std::make_unique<ModelStatus>()),
          modelStatus(ownStatus ? ownStatus.get() : this->transcriber->status()),
          modelLoad(Unloaded{!this->transcriber->isPrewarmed()}) {}

    // Timers and observers call back only while the state lives: they are its members.
    void connectTimers();

    // Calls a copy, because the callback may replace onChange through setOnChange while it is
    // running.
    void changed() {
        if (auto action = onChange) action();
    }

    bool lowPowerMode() const { return power->isLowPowerModeEnabled(); }
    // Background work continues at the fair level and pauses above it.
    bool thermallyStressed() const { return power->thermalState() > platform::ThermalState::fair; }

    bool isPending(const VoiceNote& note, TimePoint now) const;
    bool absorb(const VoiceNote& note);
    void retryFilesThatAppeared();
    void refresh();
    static QCoro::Task<void> readRecentNotes(std::weak_ptr<State> weak, std::shared_ptr<WADatabase> db,
                                             TimePoint since, std::stop_token cancelled);
    void setVisible(const std::vector<VoiceNote>& notes);
    void retranscribe(const VoiceNote& note);
    NoteState state(const VoiceNote& note) const;

    void start();
    void stop();
    void retryLoad();
    void signal();
    WakeUp waitForWork(const std::stop_token& stop) { return WakeUp{*this, stop}; }
    std::optional<Candidate> nextCandidate(TimePoint now) const;
    // Whether a visible note that has not started waits for the current one.
    bool visibleNoteWaiting() const;
    std::shared_ptr<TranscriptionProgress> progressFor(const VoiceNote& note);
    WakeUp idle(TimePoint now, const std::stop_token& stop);
    void scheduleRetryTimer(TimePoint now);
    void scheduleIdleUnload();
    void idleUnloadFired();
    void recordSuccess(const VoiceNote& note, Transcript transcript);
    void recordFailure(const VoiceNote& note, const std::string& error);
    void finishCurrent();

    static QCoro::Task<void> run(std::shared_ptr<State> self, std::stop_token stop);
    static QCoro::Task<void> pass(std::shared_ptr<State> self, std::stop_token stop);
    static QCoro::Task<bool> ensureModelLoaded(std::shared_ptr<State> self, std::stop_token stop);
    void endLoad();
    void loadFailed(const std::string& error);
    static QCoro::Task<void> transcribe(std::shared_ptr<State> self, Candidate candidate, std::stop_token stop);

    const std::shared_ptr<WADatabase> db;
    const std::shared_ptr<SpeechTranscribing> transcriber;
    const std::shared_ptr<platform::PowerState> power;
    const std::shared_ptr<const Clock> clock;
    const std::shared_ptr<TranscriptStore> store;
    // Used when the transcriber offers no status, so that modelStatus has something to point to.
    const std::unique_ptr<ModelStatus> ownStatus;
    // Turns null if the status is destroyed, which is why state() tests it before use.
    const QPointer<ModelStatus> modelStatus;
    Timing timing;

    // The done state of every cached transcript, ready to hand out.
    std::map<std::string, NoteState> transcripts;
    std::map<std::string, Failure> failures;
    // Notes that may still need work: none of them has a transcript.
    std::map<std::string, VoiceNote> known;
    std::map<std::string, Partial> partials;
    // In the order given by setVisible, which is also the order in which nextCandidate serves
    // them.
    std::vector<std::string> visible;
    // Set and cleared together.
    std::optional<std::string> current;
    bool currentIsVisible = false;
    // Cancels only the transcription in progress; loopTask ends the whole loop.
    std::optional<std::stop_source> currentTask;

    std::optional<std::stop_source> refreshTask;
    std::string lastVersion;
    bool cacheLoaded = false;
    ModelLoad modelLoad;
    std::optional<std::stop_source> loopTask;
    bool stopped = false;
    QTimer refreshTimer;
    QTimer retryTimer;
    QTimer idleUnloadTimer;
    std::coroutine_handle<> waiter;
    bool pendingSignal = false;
    std::vector<QMetaObject::Connection> powerObservers;
    std::function<void()> onChange;
    TranscriptChange onTranscriptChange;
    int loopPasses = 0;
};

void TranscriptionService::State::connectTimers() {
    // These two are armed afresh for each wait; refreshTimer keeps repeating.
    retryTimer.setSingleShot(true);
    idleUnloadTimer.setSingleShot(true);
    QObject::connect(&refreshTimer, &QTimer::timeout, [this] { refresh(); });
    QObject::connect(&retryTimer, &QTimer::timeout, [this] { signal(); });
    QObject::connect(&idleUnloadTimer, &QTimer::timeout, [this] { idleUnloadFired(); });
}

// Pending means ready to be transcribed now: downloaded, without a transcript, and either never
// failed or past its retry time. A note that failed and retries in a minute is not pending until
// then.
bool TranscriptionService::State::isPending(const VoiceNote& note, TimePoint now) const {
    if (!note.mediaPath || transcripts.contains(note.id)) return false;
    const auto failure = failures.find(note.id);
    return failure == failures.end() || (failure->second.retryAt && now >= *failure->second.retryAt);
}

// A note whose file could not be looked at when it failed (a media folder this user could not
// read, a file not there yet) starts afresh once it can, even when the database says nothing new.
void TranscriptionService::State::retryFilesThatAppeared() {
    bool wake = false;
    for (auto failure = failures.begin(); failure != failures.end();) {
        const auto note = known.find(failure->first);
        const bool replaced = failure->second.fileStamp == noFileStamp && note != known.end() && stampOf(note->second) != noFileStamp;
        failure = replaced ? failures.erase(failure) : std::next(failure);
        wake = wake || replaced;
    }
    if (!wake) return;
    changed();
    signal();
}

// Files a note under known and tells whether the loop has a reason to wake. Notes with a
// transcript are dropped, which keeps known and transcripts disjoint.
bool TranscriptionService::State::absorb(const VoiceNote& note) {
    if (transcripts.contains(note.id)) {
        known.erase(note.id);
        return false;
    }
    const auto previous = known.find(note.id);
    const bool newOrNewlyDownloaded = previous == known.end() || !previous->second.mediaPath;
    known.insert_or_assign(note.id, note);
    if (note.mediaPath) {
        // A replaced file (a finished download, say) deserves a fresh start.
        const auto failure = failures.find(note.id);
        if (failure != failures.end() && stampOf(note) != failure->second.fileStamp) {
            failures.erase(failure);
            return true;
        }
    }
    // A note first seen without a file gives false, the same note once downloaded gives true, and
    // seeing it again unchanged gives false. This way repeated refreshes do not keep waking the
    // loop.
    return newOrNewlyDownloaded && note.mediaPath.has_value();
}

void TranscriptionService::State::refresh() {
    if (!cacheLoaded) return;
    retryFilesThatAppeared();
    auto version = databaseVersion(db->dbURL());
    if (version == lastVersion) return;
    lastVersion = std::move(version);
    const auto since = before(clock->now(), Seconds(timing.backlogDays * secondsPerDay));
    if (refreshTask) refreshTask->request_stop();
    refreshTask.emplace();
    readRecentNotes(weak_from_this(), db, since, refreshTask->get_token());
}

QCoro::Task<void> TranscriptionService::State::readRecentNotes(std::weak_ptr<State> weak, std::shared_ptr<WADatabase> db,
                                                              TimePoint since, std::stop_token cancelled) {
    const auto notes = co_await db->recentNotes(since, refreshLimit);
    // The state may have gone during the read, so nothing of it is touched before the lock
    // succeeds.
    const auto self = weak.lock();
    if (!self || cancelled.stop_requested()) co_return;
    // A newer refresh would have cancelled this one: it is the current one.
    self->refreshTask.reset();
    if (!notes.hasValue()) {
        // What is known stays; the next refresh reads again even if WhatsApp writes nothing.
        self->lastVersion.clear();
        co_return;
    }
    bool wake = false;
    // absorb stands on the left so that it runs for each note; the other way round, the first true
    // would skip the rest.
    for (const auto& note : notes.value()) wake = self->absorb(note) || wake;
    if (wake) self->signal();
}

void TranscriptionService::State::setVisible(const std::vector<VoiceNote>& notes) {
    bool wake = false;
    visible.clear();
    for (const auto& note : notes) {
        wake = absorb(note) || wake;
        visible.push_back(note.id);
    }
    const auto now = clock->now();
    // The current note is left out: it stays in known while it is being transcribed and would
    // otherwise count as waiting for itself.
    const bool pendingVisible = std::any_of(visible.begin(), visible.end(), [&](const std::string& id) {
        const auto note = known.find(id);
        return id != current && note != known.end() && isPending(note->second, now);
    });
    if (pendingVisible) {
        // A visible note preempts background work, never another visible note.
        if (current && !currentIsVisible && currentTask) currentTask->request_stop();
        signal();
    } else if (wake) {
        signal();
    }
}

void TranscriptionService::State::retranscribe(const VoiceNote& note) {
    transcripts.erase(note.id);
    failures.erase(note.id);
    partials.erase(note.id);
    known.insert_or_assign(note.id, note);
    removeTranscript(store, note.id);
    if (auto action = onTranscriptChange) action(note.id, std::nullopt);
    changed();
    signal();
}

NoteState TranscriptionService::State::state(const VoiceNote& note) const {
    if (const auto done = transcripts.find(note.id); done != transcripts.end()) return done->second;
    if (!note.mediaPath) return NoteState::notDownloaded();
    if (const auto failure = failures.find(note.id); failure != failures.end()) return NoteState::failed(failure->second.error);
    if (std::holds_alternative<Loading>(modelLoad)) {
        return NoteState::preparing(modelStatus ? modelStatus->phase().cardLabel() : ModelPhase::idle().cardLabel());
    }
    if (const auto* failed = std::get_if<LoadFailed>(&modelLoad)) return failed->cardState;
    if (current == note.id) return NoteState::transcribing();
    return NoteState::queued();
}

void TranscriptionService::State::start() {
    if (loopTask || stopped) return;
    refreshTimer.start(timerInterval(timing.refreshInterval));
    const auto wake = [this] { signal(); };
    // The timer serves as context object: being a member of the state, it takes the connection
    // down with it, so the lambda cannot run on a destroyed state.
    powerObservers.push_back(QObject::connect(power.get(), &platform::PowerState::powerStateChanged, &refreshTimer, wake));
    powerObservers.push_back(QObject::connect(power.get(), &platform::PowerState::thermalStateChanged, &refreshTimer, wake));
    // Created before run is called, because the coroutine starts at once and needs the token.
    loopTask.emplace();
    run(shared_from_this(), loopTask->get_token());
}

void TranscriptionService::State::stop() {
    if (stopped) return;
    stopped = true;
    refreshTimer.stop();
    retryTimer.stop();
    idleUnloadTimer.stop();
    for (const auto& observer : powerObservers) QObject::disconnect(observer);
    powerObservers.clear();
    if (refreshTask) refreshTask->request_stop();
    // The loop first, so that the end of the transcription is not taken for a preemption.
    if (loopTask) loopTask->request_stop();
    if (currentTask) currentTask->request_stop();
    if (waiter) {
        // A cancelled loop touches nothing on waking, so it may end right here.
        std::exchange(waiter, {}).resume();
    } else {
        // The loop is busy or its resumption is already posted. It sees the stop request at its
        // next check, and the flag keeps it from suspending before that.
        pendingSignal = true;
    }
    unloadModel(transcriber);
}

void TranscriptionService::State::retryLoad() {
    if (const auto* failed = std::get_if<LoadFailed>(&modelLoad)) modelLoad = Unloaded{failed->firstRun};
    if (auto* loading = std::get_if<Loading>(&modelLoad)) loading->failedAttempts = 0;
    changed();
    signal();
}

void TranscriptionService::State::signal() {
    if (!waiter) {
        pendingSignal = true;
        return;
    }
    pendingSignal = false;
    // Resumed from the event loop, so that the caller is never re-entered by the loop's work.
    postToMain([loop = std::exchange(waiter, {})] { loop.resume(); });
}

auto TranscriptionService::State::nextCandidate(TimePoint now) const -> std::optional<Candidate> {
    // A long note that yielded goes on only once the visible notes that had not started are done.
    for (const bool resumed : {false, true}) {
        for (const auto& id : visible) {
            const auto note = known.find(id);
            if (note != known.end() && partials.contains(id) == resumed && isPending(note->second, now)) {
                return Candidate{note->second, true};
            }
        }
    }
    if (lowPowerMode() || thermallyStressed()) return std::nullopt;
    const VoiceNote* newest = nullptr;
    for (const auto& [id, note] : known) {
        if (isPending(note, now) && (!newest || note.date > newest->date)) newest = &note;
    }
    if (!newest) return std::nullopt;
    return Candidate{*newest, false};
}

bool TranscriptionService::State::visibleNoteWaiting() const {
    const auto now = clock->now();
    return std::any_of(visible.begin(), visible.end(), [&](const std::string& id) {
        const auto note = known.find(id);
        return id != current && !partials.contains(id) && note != known.end() && isPending(note->second, now);
    });
}

std::shared_ptr<TranscriptionProgress> TranscriptionService::State::progressFor(const VoiceNote& note) {
    auto& partial = partials[note.id];
    // A replaced file starts over.
    if (!partial.progress || partial.fileStamp != stampOf(note)) partial = Partial{std::make_shared<TranscriptionProgress>(), stampOf(note)};
    partial.progress->yieldBetweenWindows = [weak = weak_from_this()] {
        const auto self = weak.lock();
        return self && self->visibleNoteWaiting();
    };
    return partial.progress;
}

// Arms both timers before the loop suspends. It is an ordinary function that returns the
// awaitable, so the suspension happens in the caller, pass.
TranscriptionService::State::WakeUp TranscriptionService::State::idle(TimePoint now, const std::stop_token& stop) {
    scheduleIdleUnload();
    scheduleRetryTimer(now);
    return waitForWork(stop);
}

// Only retries still to come: a due retry whose note is held back (Low Power Mode, heat) is
// released by the power notification, and a timer for it would wake the loop again and again.
void TranscriptionService::State::scheduleRetryTimer(TimePoint now) {
    retryTimer.stop();
    std::optional<TimePoint> earliest;
    const auto consider = [&](const std::optional<TimePoint>& at) {
        if (at && *at > now && (!earliest || *at < *earliest)) earliest = at;
    };
    for (const auto& entry : failures) consider(entry.second.retryAt);
    if (const auto* failed = std::get_if<LoadFailed>(&modelLoad)) consider(failed->retryAt);
    if (!earliest) return;
    const auto interval = std::max<Seconds>(*earliest - now, timing.retryTimerMinimum);
    retryTimer.start(timerInterval(interval));
}

void TranscriptionService::State::scheduleIdleUnload() {
    idleUnloadTimer.stop();
    if (!std::holds_alternative<Loaded>(modelLoad)) return;
    const auto delay = timing.idleUnloadDelayOverride.value_or(lowPowerMode() ? timing.lowPowerIdleUnloadDelay
                                                                              : timing.idleUnloadDelay);
    idleUnloadTimer.start(timerInterval(delay));
}

void TranscriptionService::State::idleUnloadFired() {
    if (current || nextCandidate(clock->now()) || !std::holds_alternative<Loaded>(modelLoad)) return;
    modelLoad = Unloaded{};
    unloadModel(transcriber);
}

void TranscriptionService::State::recordSuccess(const VoiceNote& note, Transcript transcript) {
    log(transcribedLine(note, transcript));
    known.erase(note.id);
    failures.erase(note.id);
    saveTranscript(store, note.id, transcript);
    if (auto action = onTranscriptChange) action(note.id, transcript);
    transcripts.insert_or_assign(note.id, NoteState::done(std::move(transcript.text), std::move(transcript.language)));
}

void TranscriptionService::State::recordFailure(const VoiceNote& note, const std::string& error) {
    const auto previous = failures.find(note.id);
    const int attempts = (previous == failures.end() ? 0 : previous->second.attempts) + 1;
    std::optional<TimePoint> retryAt;
    // Each delay is used once: with two delays, the first failure waits for the first, the second
    // for the second, and the third gets no retry time.
    if (attempts <= static_cast<int>(timing.retryDelays.size())) {
        retryAt = after(clock->now(), timing.retryDelays[static_cast<size_t>(attempts - 1)]);
    }
    log("failed " + logId(note.id) + " (attempt " + std::to_string(attempts) + "): " + error);
    // The stamp records which file failed, so that absorb can forget the failure once the file is
    // replaced.
    failures.insert_or_assign(note.id, Failure{error, attempts, retryAt, stampOf(note)});
}

void TranscriptionService::State::finishCurrent() {
    current.reset();
    currentIsVisible = false;
    currentTask.reset();
}

QCoro::Task<void> TranscriptionService::State::run(std::shared_ptr<State> self, std::stop_token stop) {
    auto cached = co_await self->store->load();
    if (stop.stop_requested()) co_return;
    self->transcripts.clear();
    for (auto& [id, transcript] : cached) {
        self->transcripts.emplace(id, NoteState::done(std::move(transcript.text), std::move(transcript.language)));
    }
    for (const auto& entry : self->transcripts) self->known.erase(entry.first);
    const bool loaded = co_await self->transcriber->isLoaded();
    if (stop.stop_requested()) co_return;
    if (loaded) self->modelLoad = Loaded{};
    self->cacheLoaded = true;
    self->changed();
    if (stop.stop_requested()) co_return;
    self->refresh();
    if (isFirstRun(self->modelLoad) || self->nextCandidate(self->clock->now())) self->signal();
    while (!stop.stop_requested()) {
        ++self->loopPasses;
        co_await pass(self, stop);
    }
}

QCoro::Task<void> TranscriptionService::State::pass(std::shared_ptr<State> self, std::stop_token stop) {
    auto now = self->clock->now();
    if (!self->nextCandidate(now) && !isFirstRun(self->modelLoad)) {
        co_await self->idle(now, stop);
        co_return;
    }
    self->idleUnloadTimer.stop();
    const bool ready = co_await ensureModelLoaded(self, stop);
    if (stop.stop_requested()) co_return;
    now = self->clock->now();
    if (!ready) {
        self->scheduleRetryTimer(now);
        co_await self->waitForWork(stop);
        co_return;
    }
    // The load may have taken minutes: the notes may have changed meanwhile.
    auto candidate = self->nextCandidate(now);
    if (!candidate) {
        co_await self->idle(now, stop);
        co_return;
    }
    co_await transcribe(self, std::move(*candidate), stop);
}

QCoro::Task<bool> TranscriptionService::State::ensureModelLoaded(std::shared_ptr<State> self, std::stop_token stop) {
    if (std::holds_alternative<Loaded>(self->modelLoad)) co_return true;
    if (const auto* failed = std::get_if<LoadFailed>(&self->modelLoad)) {
        // Automatic retries are used up: only retryLoad() or a new launch tries again.
        if (!failed->retryAt || self->clock->now() < *failed->retryAt) co_return false;
    }
    self->modelLoad = Loading{isFirstRun(self->modelLoad), failedLoads(self->modelLoad)};
    self->changed();
    if (stop.stop_requested()) {
        self->endLoad();
        co_return false;
    }
    const auto started = co_await self->transcriber->start();
    if (stop.stop_requested() || started.isCancelled()) {
        self->endLoad();
        co_return false;
    }
    if (started.hasValue()) {
        self->modelLoad = Loaded{};
        self->changed();
        co_return true;
    }
    self->loadFailed(started.error().description);
    self->changed();
    co_return false;
}

// A load ended before the transcriber answered: back to UNLOADED, keeping what LOADING knew.
void TranscriptionService::State::endLoad() {
    const auto& loading = std::get<Loading>(modelLoad);
    modelLoad = Unloaded{loading.firstRun, loading.failedAttempts};
}

void TranscriptionService::State::loadFailed(const std::string& error) {
    const auto& loading = std::get<Loading>(modelLoad);
    const int attempts = loading.failedAttempts + 1;
    log("transcriber failed to start (attempt " + std::to_string(attempts) + "): " + error);
    std::optional<TimePoint> retryAt;
    const auto& backoff = timing.loadBackoff;
    if (attempts <= static_cast<int>(backoff.size())) retryAt = after(clock->now(), backoff[static_cast<size_t>(attempts - 1)]);
    modelLoad = LoadFailed{loading.firstRun, attempts, error, NoteState::failed("Speech model unavailable: " + error), retryAt};
}

QCoro::Task<void> TranscriptionService::State::transcribe(std::shared_ptr<State> self, Candidate candidate,
                                                          std::stop_token stop) {
    const auto& note = candidate.note;
    std::stop_source cancel;
    self->current = note.id;
    self->currentIsVisible = candidate.visible;
    self->currentTask = cancel;
    self->changed();
    if (stop.stop_requested()) {
        self->finishCurrent();
        co_return;
    }
    const auto progress = self->progressFor(note);
    auto outcome = co_await transcribeNote(self->transcriber, note, cancel.get_token(), progress);
    self->finishCurrent();
    // Stopped: the cancelled transcription is neither logged nor recorded.
    if (stop.stop_requested()) co_return;
    // Only a transcription that ended early between windows resumes; anything else starts over.
    const bool resumable = outcome.isCancelled() && progress->nextSample > 0;
    if (!resumable) self->partials.erase(note.id);
    if (outcome.hasValue()) {
        self->recordSuccess(note, std::move(outcome).value());
    } else if (outcome.isCancelled() && progress->yielded) {
        log("paused long note " + logId(note.id) + " after " + fixed(static_cast<double>(progress->nextSample) / AudioLoader::sampleRate, 0) +
            "s of audio for a visible voice note");
    } else if (outcome.isCancelled() && cancel.stop_requested()) {
        log("preempted background note " + logId(note.id) + " for visible voice note");
    } else {
        // A cancellation that nobody asked for counts as a failure, or the note could be tried forever.
        self->recordFailure(note, outcome.isError() ? outcome.error().description : "The transcription was interrupted");
    }
    self->changed();
}

TranscriptionService::TranscriptionService(std::shared_ptr<WADatabase> db, std::shared_ptr<TranscriptStore> store,
                                           std::shared_ptr<SpeechTranscribing> transcriber,
                                           std::shared_ptr<platform::PowerState> power, std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>(std::move(db), std::move(store), std::move(transcriber), std::move(power),
                                     std::move(clock))) {
    state_->connectTimers();
    if (state_->modelStatus) state_->modelStatus->onPhaseChange = weakCallback(state_, [](State& state) { state.changed(); });
}

TranscriptionService::~TranscriptionService() {
    // A running loop holds its own reference to the state, so dropping state_ would not end it. If
    // the loop never started, there is nothing to stop.
    if (state_->loopTask) state_->stop();
}

void TranscriptionService::start() { state_->start(); }

void TranscriptionService::stop() { state_->stop(); }

void TranscriptionService::refresh() { state_->refresh(); }

void TranscriptionService::setVisible(const std::vector<VoiceNote>& notes) { state_->setVisible(notes); }

void TranscriptionService::retranscribe(const VoiceNote& note) { state_->retranscribe(note); }

void TranscriptionService::retryLoad() { state_->retryLoad(); }

NoteState TranscriptionService::state(const VoiceNote& note) const { return state_->state(note); }

TranscriptionService::Stats TranscriptionService::stats() const {
    const auto now = state_->clock->now();
    // Counts what could be transcribed now: the current note is included, notes waiting for a
    // retry time are not.
    const auto pending = std::count_if(state_->known.begin(), state_->known.end(),
                                       [&](const auto& entry) { return state_->isPending(entry.second, now); });
    return Stats{static_cast<int>(state_->transcripts.size()), static_cast<int>(pending), state_->current.has_value()};
}

bool TranscriptionService::transcriptSavesFailing() const { return state_->store->savesFailing(); }

bool TranscriptionService::backlogPausedForPower() const { return state_->lowPowerMode() || state_->thermallyStressed(); }

void TranscriptionService::setOnChange(std::function<void()> onChange) { state_->onChange = std::move(onChange); }

void TranscriptionService::setOnTranscriptChange(TranscriptChange onTranscriptChange) {
    state_->onTranscriptChange = std::move(onTranscriptChange);
}

ModelStatus* TranscriptionService::modelStatus() const { return state_->modelStatus; }

bool TranscriptionService::firstRunSetup() const { return isFirstRun(state_->modelLoad); }

bool TranscriptionService::loading() const { return std::holds_alternative<Loading>(state_->modelLoad); }

std::optional<std::string> TranscriptionService::loadError() const {
    const auto* failed = std::get_if<LoadFailed>(&state_->modelLoad);
    return failed ? std::optional(failed->error) : std::nullopt;
}

int TranscriptionService::loadAttempts() const { return failedLoads(state_->modelLoad); }

std::optional<TranscriptionService::TimePoint> TranscriptionService::loadRetryAt() const {
    const auto* failed = std::get_if<LoadFailed>(&state_->modelLoad);
    return failed ? failed->retryAt : std::nullopt;
}

std::optional<TranscriptionService::Failure> TranscriptionService::failure(const std::string& noteId) const {
    const auto found = state_->failures.find(noteId);
    if (found == state_->failures.end()) return std::nullopt;
    return found->second;
}

int TranscriptionService::loopPasses() const { return state_->loopPasses; }

// False as soon as a wake-up is posted, even though the loop resumes only later from the event
// loop.
bool TranscriptionService::isWaiting() const { return static_cast<bool>(state_->waiter); }

// Changes apply where a value is next read; the refresh interval is read once, in start, so it has
// to be set before that.
TranscriptionService::Timing& TranscriptionService::timing() { return state_->timing; }

}  // namespace quorvel
