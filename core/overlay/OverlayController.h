#pragma once

#include "core/base/Clock.h"
#include "core/base/OneShotTimer.h"
#include "core/chat/WADatabase.h"
#include "core/chatwindow/ChatAccessibilitySource.h"
#include "core/overlay/CardPlacer.h"
#include "core/overlay/CardStates.h"
#include "core/overlay/ChatNotesCache.h"
#include "core/overlay/CompatibilityWatch.h"
#include "core/overlay/FrameScheduler.h"
#include "core/overlay/OverlayCardWindow.h"
#include "core/overlay/OverlayStatusLog.h"
#include "platform/InputMonitor.h"
#include "platform/WindowList.h"
#include "platform/Workspace.h"
#include "platform/WorkspaceNotifications.h"

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// The desktop services the overlay uses; any of the optional ones may be missing (no X11 display).
struct OverlayPlatform {
    // Must not be null: the controller calls it without a check.
    std::shared_ptr<ChatAccessibilitySource> ax;
    std::function<std::unique_ptr<OverlayCardWindow>()> panelFactory;
    // Not owned, so it must stay valid while start() uses it. When null, WhatsApp counts as not
    // running until a notification says otherwise.
    const platform::Workspace* workspace = nullptr;
    std::unique_ptr<platform::WorkspaceNotifications> notifications;
    std::unique_ptr<platform::InputMonitor> inputMonitor;
    std::unique_ptr<platform::WindowList> windowList;
    std::shared_ptr<const Clock> clock = Clock::system();
    // Makes the two settle checks; the frame and idle timers are plain QTimers.
    TimerFactory timers = eventLoopTimers();
};

// Keeps a transcript card beside every voice bubble that WhatsApp's chat shows and moves the cards
// with the chat while it scrolls: reads the chat when the scheduler says, takes its notes from the
// cache and hands both to the placer. Its states are drawn at the top of OverlayController.cpp.
// Main thread only.
class OverlayController final : public QObject {
    Q_OBJECT
    friend struct OverlayControllerPeer;

public:
    using CompatibilityIssue = CompatibilityWatch::Issue;
    using TimePoint = Clock::TimePoint;

    OverlayController(std::shared_ptr<WADatabase> db, std::shared_ptr<CardStates> service, OverlayPlatform platform);

    // Does nothing when already started.
    void start();
    void stop();

    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    std::optional<CompatibilityIssue> compatibilityIssue() const { return compatibility_.issue(); }

    void onTranscriptionChange();
    void onDatabaseChanged();

private:
    bool showing() const { return enabled_ && front_; }
    TimePoint now() const { return clock_->now(); }
    // One update: read the chat and place the cards.
    void tick();
    void driveFrame();
    void toggled();
    void wakeUp();
    void updateFrameDriver(TimePoint now);
    void updateIdleTimerAndMonitor();
    void setFront(bool front);
    void applyEnabled();
    void handleEvent(const platform::InputEvent& event);
    void onChatWindowFrameChanged();
    void settle();
    void notesArrived(const std::string& chat);
    bool isChatOccluded(const std::optional<QRectF>& windowFrame, const QRectF& table);
    // Hides every card and forgets that the chat was covered.
    void hideAll();
    bool isWhatsApp(const std::optional<platform::RunningApplication>& application) const;
    bool isWhatsAppFrontmost() const;

    OverlayPlatform platform_;
    std::shared_ptr<ChatAccessibilitySource> ax_;
    std::shared_ptr<const Clock> clock_;
    FrameScheduler scheduler_;
    CardPlacer placer_;
    ChatNotesCache notes_;
    OverlayStatusLog status_;
    CompatibilityWatch compatibility_;

    ChatSnapshot frameSnapshot_;
    std::optional<std::string> currentChat_;
    bool chatOccluded_ = false;
    TimePoint lastOcclusionCheck_;
    bool enabled_ = true;
    TimePoint nextTick_;
    TimePoint lastMove_;
    TimePoint lastFull_;
    bool front_ = false;
    bool whatsAppRunning_ = false;
    int misses_ = 0;
    // True only after the input monitor reported a successful start, so stop() does not stop one
    // that never ran.
    bool monitoring_ = false;
    std::vector<QMetaObject::Connection> observers_;
    TimePoint lastFrontCheck_;
    bool started_ = false;
};

}  // namespace quorvel
