#pragma once

#include "core/base/Clock.h"
#include "core/base/OneShotTimer.h"
#include "core/chat/VoiceNote.h"
#include "core/chat/WADatabase.h"
#include "core/chatwindow/ChatAccessibilitySource.h"
#include "core/overlay/NoteMatcher.h"
#include "core/overlay/OverlayCardWindow.h"
#include "core/speech/NoteState.h"
#include "platform/InputMonitor.h"
#include "platform/WindowList.h"
#include "platform/Workspace.h"
#include "platform/WorkspaceNotifications.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace quorvel {

// What the cards need from the transcription service.
class CardStates {
public:
    virtual ~CardStates() = default;
    virtual NoteState state(const VoiceNote& note) const = 0;
    virtual void setVisible(const std::vector<VoiceNote>& notes) = 0;
    virtual void retranscribe(const VoiceNote& note) = 0;
};

// The desktop services the overlay uses; any of the optional ones may be missing (no X11 display).
struct OverlayPlatform {
    std::shared_ptr<ChatAccessibilitySource> ax;
    std::function<std::unique_ptr<OverlayCardWindow>()> panelFactory;
    const platform::Workspace* workspace = nullptr;
    std::unique_ptr<platform::WorkspaceNotifications> notifications;
    std::unique_ptr<platform::InputMonitor> inputMonitor;
    std::unique_ptr<platform::WindowList> windowList;
    std::shared_ptr<const Clock> clock = Clock::system();
    TimerFactory timers = eventLoopTimers();
};

// Keeps a transcript card beside every voice bubble that WhatsApp's chat shows and moves the cards
// with the chat while it scrolls. Main thread only.
class OverlayController final : public QObject {
    Q_OBJECT
    friend struct OverlayControllerPeer;

public:
    enum class CompatibilityIssue { accessibilityLost, whatsAppLayoutChanged };
    using TimePoint = Clock::TimePoint;

    OverlayController(std::shared_ptr<WADatabase> db, std::shared_ptr<CardStates> service, OverlayPlatform platform);
    ~OverlayController() override;

    void start();
    void stop();

    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    std::optional<CompatibilityIssue> compatibilityIssue() const { return compatibilityIssue_; }

    void onTranscriptionChange();
    void onDatabaseChanged();

    // How long WhatsApp's layout must stay unrecognised before it is reported.
    double layoutFailureThreshold = 5;

    // One update: read the chat and place the cards.
    void tick();
    void driveFrame();
    void toggle(const std::string& id);
    void hideAll();

    // For the status line, the tests and the menu.
    std::string cardDescription(const std::string& id) const;
    bool isChatOccluded(const std::optional<QRectF>& windowFrame, const QRectF& table);
    static QRectF clamp(const QRectF& rect, const QRectF& bounds);
    double predicted() const { return predicted_; }
    void predict(double velocity);
    bool isFront() const { return front_; }
    bool frameDriverActive() const { return frameDriverActive_; }
    int idleIntervalSeconds() const { return idleInterval_; }
    const std::map<std::string, std::unique_ptr<OverlayCardWindow>>& panels() const { return panels_; }
    size_t pooledPanels() const { return panelPool_.size(); }

    // Places every card for a snapshot of the chat and its notes.
    void layoutCards(const ChatSnapshot& snapshot, const MatchableNotes& notes, bool fullRead);
    void layoutCards(const ChatSnapshot& snapshot, const std::vector<VoiceNote>& notes, bool fullRead) {
        layoutCards(snapshot, MatchableNotes(notes), fullRead);
    }

private:
    struct ChatNotes {
        std::string chat;
        // Indexed once per fetch: every frame matches its bubbles against them.
        std::shared_ptr<const MatchableNotes> notes;
        std::string version;
    };
    struct NotesFetch {
        std::string chat;
        std::string version;
        std::stop_source stop;
    };

    bool showing() const { return enabled_ && front_; }
    TimePoint now() const { return clock_->now(); }
    void wakeUp();
    void updateFrameDriver(TimePoint now);
    void updateIdleTimerAndMonitor();
    void setFront(bool front);
    void applyEnabled();
    void handleEvent(const platform::InputEvent& event);
    void onChatWindowFrameChanged();
    bool isOverCard(const QPointF& at) const;
    void scheduleSettleChecks();
    void cancelSettleChecks();
    void settle();
    void checkCompatibility(TimePoint now);
    std::shared_ptr<const MatchableNotes> notesForChat(const std::string& chat, bool refresh);
    void fetchNotes(std::string chat, std::string version);
    void logOnce(const std::string& line);
    // Hides every card, keeping what is known about the chat being covered.
    void hideCards();

    OverlayCardWindow& obtainPanel(const VoiceNote& note);
    void recycle(std::unique_ptr<OverlayCardWindow> panel);
    void writeStatusLine(const ChatSnapshot& snapshot, size_t matched, std::span<const VoiceNote* const> shown, bool fullRead);
    bool isWhatsApp(const std::optional<platform::RunningApplication>& application) const;
    bool isWhatsAppFrontmost() const;

    std::shared_ptr<WADatabase> db_;
    std::shared_ptr<CardStates> service_;
    OverlayPlatform platform_;
    std::shared_ptr<ChatAccessibilitySource> ax_;
    std::shared_ptr<const Clock> clock_;

    struct LayoutBuffers {
        std::vector<const VoiceNote*> matched;
        std::vector<const VoiceNote*> shown;
        std::vector<OverlayCardWindow*> toFront;
        std::string text;
    };

    std::map<std::string, std::unique_ptr<OverlayCardWindow>> panels_;
    LayoutBuffers layoutBuffers_;
    ChatSnapshot frameSnapshot_;
    std::vector<std::unique_ptr<OverlayCardWindow>> panelPool_;
    std::optional<std::string> expandedID_;
    std::optional<std::string> lastOrderedExpandedID_;
    std::optional<std::string> currentChat_;
    bool chatOccluded_ = false;
    TimePoint lastOcclusionCheck_;
    std::optional<TimePoint> firstLayoutFailure_;
    std::optional<CompatibilityIssue> compatibilityIssue_;
    std::optional<ChatNotes> chatNotes_;
    std::optional<NotesFetch> notesFetch_;
    bool dbDirty_ = true;
    std::string lastDebug_;
    bool trace_;
    bool enabled_ = true;
    TimePoint nextTick_;
    TimePoint lastMove_;
    TimePoint lastFull_;
    bool front_ = false;
    bool whatsAppRunning_ = false;
    int misses_ = 0;
    bool frameDriverActive_ = false;
    static constexpr double lead_ = 0.022;
    double predicted_ = 0;
    QTimer frameTimer_;
    QTimer idleTimer_;
    // The pass a click or a transcription asks for, run from the event loop: a card's own handler
    // may be what asks, and the pass may recycle that very card.
    QTimer deferredTick_;
    int idleInterval_ = 0;
    // The idle tick finds what comes with no input and no event: with WhatsApp in front, messages
    // that arrive and chats it opens itself; behind, whether it came to the front on a desktop that
    // does not announce activations.
    int idleSecondsInFront_ = 2;
    int idleSecondsBehind_ = 5;
    std::unique_ptr<OneShotTimer> firstSettleCheck_;
    std::unique_ptr<OneShotTimer> secondSettleCheck_;
    bool monitoring_ = false;
    std::vector<QMetaObject::Connection> observers_;
    TimePoint lastFrontCheck_;
    bool started_ = false;
};

}  // namespace quorvel
