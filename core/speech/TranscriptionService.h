#pragma once

#include "core/base/Clock.h"
#include "core/chat/VoiceNote.h"
#include "core/chat/WADatabase.h"
#include "core/speech/ModelStatus.h"
#include "core/speech/NoteState.h"
#include "core/speech/Transcriber.h"
#include "platform/PowerState.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class TranscriptStore;

// Decides which voice notes are transcribed, in which order, and what each note's card shows:
// notes visible in the open chat first, then the last two weeks' backlog, newest first, while the
// machine neither saves energy nor runs hot. One note at a time, retried after failures; the model
// is loaded when there is work and unloaded after idle time. Main thread only. The work loop holds
// the service's state shared, so the service may be destroyed at any time; the loop then ends.
class TranscriptionService {
public:
    using TimePoint = Clock::TimePoint;
    using Seconds = std::chrono::duration<double>;

    // The memory of failed attempts for one note.
    struct Failure {
        std::string error;
        int attempts = 0;
        // When the note may be tried again; absent: not automatically.
        std::optional<TimePoint> retryAt;
        // fileStamp() of the note's file when it failed; a new file clears the failure.
        std::string fileStamp;

        bool operator==(const Failure&) const = default;
    };

    struct Stats {
        int done = 0;
        int pending = 0;
        bool working = false;
    };

    // The service's delays, so that tests can shorten them.
    struct Timing {
        double backlogDays = 14;
        // Before the 1st, 2nd and 3rd retry of a failed note; none after the 4th failure.
        std::vector<Seconds> retryDelays{Seconds(5), Seconds(30), Seconds(120)};
        // Before the 1st, 2nd and 3rd retry of a failed model load.
        std::vector<Seconds> loadBackoff{Seconds(15), Seconds(60), Seconds(180)};
        Seconds idleUnloadDelay{600};
        Seconds lowPowerIdleUnloadDelay{180};
        // Replaces both idle-unload delays when set.
        std::optional<Seconds> idleUnloadDelayOverride;
        Seconds refreshInterval{15};
        Seconds retryTimerMinimum{0.5};
    };

    // `store` keeps the transcripts across launches. Nothing runs before start().
    TranscriptionService(std::shared_ptr<WADatabase> db, std::shared_ptr<TranscriptStore> store,
                         std::shared_ptr<SpeechTranscribing> transcriber,
                         std::shared_ptr<platform::PowerState> power = platform::PowerState::system(),
                         std::shared_ptr<const Clock> clock = Clock::system());
    // Stops a started service.
    ~TranscriptionService();
    TranscriptionService(const TranscriptionService&) = delete;
    TranscriptionService& operator=(const TranscriptionService&) = delete;

    // Starts the refresh timer, the power observers and the work loop; once.
    void start();
    // Ends timers, observers and work, and unloads the model.
    void stop();

    // Reads the last two weeks' notes when the database changed since the last look.
    void refresh();
    // The open chat's notes that have a card, in the overlay's order.
    void setVisible(const std::vector<VoiceNote>& notes);
    void retranscribe(const VoiceNote& note);
    // Clears a model-load failure and tries again.
    void retryLoad();

    NoteState state(const VoiceNote& note) const;
    Stats stats() const;
    bool backlogPausedForPower() const;
    // Whether transcripts are being lost: the cache's latest save failed.
    bool transcriptSavesFailing() const;

    // Called whenever anything a card or the menu shows may have changed.
    void setOnChange(std::function<void()> onChange);
    // Called when a note's transcript is stored, and with none when retranscribe() drops it.
    using TranscriptChange = std::function<void(const std::string& noteId, const std::optional<Transcript>& transcript)>;
    void setOnTranscriptChange(TranscriptChange onTranscriptChange);

    ModelStatus* modelStatus() const;
    bool firstRunSetup() const;
    bool loading() const;
    std::optional<std::string> loadError() const;
    int loadAttempts() const;
    std::optional<TimePoint> loadRetryAt() const;
    std::optional<Failure> failure(const std::string& noteId) const;

    // Passes of the work loop so far, and whether it is asleep until woken: a loop that spins shows.
    int loopPasses() const;
    bool isWaiting() const;

    Timing& timing();

private:
    struct State;

    std::shared_ptr<State> state_;
};

}  // namespace quorvel
