// The overlay's states; cards show in AT_REST and MOVING only.
//
//      OFF
//       |  turned on while WhatsApp runs
//       v
//    BEHIND <------------- another application active: from AT_REST, MOVING, COVERED
//       |
//       |  WhatsApp active
//       v                another window over the chat
//    AT_REST ---------------------------------------------> COVERED
//     |   ^  <--------- clear at the next full read at rest ---+
//     |   |
//     |   +---- 1 s without movement ----+
//     |                                  |
//     +---- scroll, drag, moving rows,   |
//           a window frame change -----> MOVING
//
//    Turned off, or WhatsApp ended: OFF, from every state.
//
//   OFF      no timer, no input monitor.
//   BEHIND   the idle tick (every 5 s) looks whether WhatsApp came to the front.
//   AT_REST  the idle tick (every 2 s), input and the database wake a read, in full once 1.5 s
//            have passed since the last full one. A click or a key reads again 250 and 750 ms
//            later, as the chat settles.
//   MOVING   the 60 Hz frame timer tracks the rows; a full read every 0.12 s.
//   COVERED  another window lies over the chat: no cards until the next full read at rest.
// Seven reads in a row without a chat hide the cards; CompatibilityWatch tells when the user must
// hear why.
#include "core/overlay/OverlayController.h"

#include "core/base/Logger.h"
#include "core/base/WhatsAppBundle.h"
#include "core/chatwindow/AXTiming.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace quorvel {

namespace {

using namespace std::chrono_literals;

constexpr double movementWindow = 1;
constexpr double fullReadWhileMoving = 0.12;
constexpr double fullReadAtRest = 1.5;
constexpr double nextUpdateAtRest = 0.09;
constexpr double nextUpdateAfterMiss = 0.05;
constexpr double nextUpdateNotShowing = 0.5;
constexpr int missesBeforeHiding = 7;
constexpr double frontRecheck = 2;
constexpr double sameWindowTolerance = 4;
constexpr double occludedShare = 0.4;

Clock::TimePoint after(Clock::TimePoint from, double seconds) {
    return from + std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

OverlayController::OverlayController(std::shared_ptr<WADatabase> db, std::shared_ptr<CardStates> service,
                                     OverlayPlatform platform)
    : platform_(std::move(platform)),
      ax_(platform_.ax),
      clock_(platform_.clock),
      scheduler_(platform_.timers, {.frame = [this] { driveFrame(); },
                                    .pass =
                                        [this] {
                                            nextTick_ = {};
                                            tick();
                                        },
                                    .settle = [this] { settle(); }}),
      placer_(std::move(service), platform_.panelFactory, clock_, [this] { toggled(); }),
      notes_(std::move(db), [this](const std::string& chat) { notesArrived(chat); }) {}

bool OverlayController::isWhatsApp(const std::optional<platform::RunningApplication>& application) const {
    return application && application->bundleIdentifier == whatsAppBundleIdentifier;
}

// The desktop's active window decides. Asking the accessible applications instead waits on every
// hung one, takes a busy WhatsApp for one in the background and loses WhatsApp to our own menu.
bool OverlayController::isWhatsAppFrontmost() const {
    if (const auto* notifications = platform_.notifications.get()) return isWhatsApp(notifications->activeApplication());
    return ax_->isWhatsAppFrontmost();
}

void OverlayController::start() {
    if (started_) return;
    started_ = true;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        const auto screensChanged = [this] {
            if (showing()) wakeUp();
        };
        observers_.push_back(connect(app, &QGuiApplication::screenAdded, this, screensChanged));
        observers_.push_back(connect(app, &QGuiApplication::screenRemoved, this, screensChanged));
        observers_.push_back(connect(app, &QGuiApplication::primaryScreenChanged, this, screensChanged));
    }
    whatsAppRunning_ = platform_.workspace && !platform_.workspace->runningApplications(whatsAppBundleIdentifier).empty();
    front_ = whatsAppRunning_ && isWhatsAppFrontmost();
    lastFrontCheck_ = now();
    updateIdleTimerAndMonitor();
    if (auto* notifications = platform_.notifications.get()) {
        notifications->watch(whatsAppBundleIdentifier);
        observers_.push_back(connect(notifications, &platform::WorkspaceNotifications::didActivateApplication, this,
                                     [this](const std::optional<platform::RunningApplication>& application) {
                                         const bool whatsApp = isWhatsApp(application);
                                         if (whatsApp) whatsAppRunning_ = true;
                                         setFront(whatsApp);
                                     }));
        observers_.push_back(connect(notifications, &platform::WorkspaceNotifications::didLaunchApplication, this,
                                     [this](const platform::RunningApplication& application) {
                                         if (!isWhatsApp(application)) return;
                                         whatsAppRunning_ = true;
                                         updateIdleTimerAndMonitor();
                                     }));
        observers_.push_back(connect(notifications, &platform::WorkspaceNotifications::didTerminateApplication, this,
                                     [this](const platform::RunningApplication& application) {
                                         if (!isWhatsApp(application)) return;
                                         whatsAppRunning_ = false;
                                         setFront(false);
                                     }));
        observers_.push_back(connect(notifications, &platform::WorkspaceNotifications::didChangeActiveWindowFrame, this,
                                     &OverlayController::onChatWindowFrameChanged));
    }
    if (auto* monitor = platform_.inputMonitor.get()) {
        observers_.push_back(connect(monitor, &platform::InputMonitor::input, this, &OverlayController::handleEvent));
    }
    if (showing()) wakeUp();
}

void OverlayController::stop() {
    scheduler_.stop();
    notes_.cancel();
    for (const auto& observer : observers_) disconnect(observer);
    observers_.clear();
    if (monitoring_ && platform_.inputMonitor) platform_.inputMonitor->stop();
    monitoring_ = false;
    hideAll();
    placer_.clearPool();
    started_ = false;
}

void OverlayController::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    applyEnabled();
}

void OverlayController::applyEnabled() {
    if (!enabled_) hideAll();
    updateIdleTimerAndMonitor();
    if (showing()) wakeUp();
}

void OverlayController::onTranscriptionChange() {
    if (showing()) scheduler_.requestPass();
}

void OverlayController::toggled() { scheduler_.requestPass(); }

void OverlayController::onDatabaseChanged() {
    notes_.markChanged();
    ax_->invalidateDescriptions();
    if (showing()) wakeUp();
}

// A window resized or moved by its program comes with no input. Its chat is laid out again over
// the next frames, which are read as those of a scroll are.
void OverlayController::onChatWindowFrameChanged() {
    if (!showing()) return;
    lastMove_ = now();
    wakeUp();
}

// Opens both gates: the reset nextTick_ lets driveFrame tick now, and the reset lastFull_ makes
// that tick a full read.
void OverlayController::wakeUp() {
    lastFull_ = {};
    nextTick_ = {};
    updateFrameDriver(now());
    driveFrame();
}

void OverlayController::tick() {
    // Only counted: the reads it makes are timed under their own labels.
    AXTiming::count("tick");
    const auto at = now();
    const double sinceMove = secondsBetween(lastMove_, at);
    const double sinceFull = secondsBetween(lastFull_, at);
    const bool fullRead = sinceMove < movementWindow ? sinceFull > fullReadWhileMoving : sinceFull > fullReadAtRest;
    if (fullRead) lastFull_ = at;

    if (!showing()) {
        status_.once(std::string("no overlay: enabled=") + (enabled_ ? "true" : "false") + " front=" + (front_ ? "true" : "false"));
        hideAll();
        nextTick_ = after(at, nextUpdateNotShowing);
        return;
    }

    // Read into a snapshot kept between frames, whose storage a scrolling frame reuses.
    const ChatSnapshot* snapshot = nullptr;
    if (!fullRead && ax_->trackSnapshotInto(frameSnapshot_)) snapshot = &frameSnapshot_;
    if (!snapshot) {
        if (auto read = ax_->snapshot()) {
            frameSnapshot_ = std::move(*read);
            snapshot = &frameSnapshot_;
        }
    }
    if (!snapshot) {
        ++misses_;
        status_.once("no snapshot (" + std::to_string(misses_) + "): " + ax_->failure());
        compatibility_.readFailed(ax_->health(), at);
        if (misses_ >= missesBeforeHiding) hideAll();
        nextTick_ = after(at, nextUpdateAfterMiss);
        return;
    }

    misses_ = 0;
    compatibility_.readSucceeded();
    if (currentChat_ != snapshot->chat) {
        currentChat_ = snapshot->chat;
        placer_.collapse();
    }
    if (snapshot->moving) {
        // A movement after a rest reads everything again at the next update.
        if (sinceMove >= movementWindow) lastFull_ = {};
        lastMove_ = at;
    }
    nextTick_ = secondsBetween(lastMove_, at) < movementWindow ? at : after(at, nextUpdateAtRest);
    // Still counted as moving while the lead decays, so the frame driver keeps running.
    if (placer_.predict(snapshot->velocity)) lastMove_ = now();
    const auto notes = notes_.notes(snapshot->chat, fullRead);
    if (fullRead && sinceMove >= movementWindow && secondsBetween(lastOcclusionCheck_, at) >= 1) {
        lastOcclusionCheck_ = at;
        chatOccluded_ = isChatOccluded(snapshot->windowFrame, snapshot->table);
    }
    if (chatOccluded_) {
        // Covered stays covered until the next full read at rest looks again.
        placer_.hideCards();
    } else {
        status_.layout(*snapshot, placer_.layoutCards(*snapshot, *notes, fullRead), placer_, fullRead);
    }
}

void OverlayController::driveFrame() {
    if (AXTiming::enabled()) {
        AXTiming::count(std::string("fire(link paused: ") + (scheduler_.moving() ? "false" : "true") + ")");
    }
    const auto at = now();
    if (whatsAppRunning_ && secondsBetween(lastFrontCheck_, at) > frontRecheck) {
        lastFrontCheck_ = at;
        const bool frontmost = isWhatsAppFrontmost();
        if (frontmost != front_) {
            setFront(frontmost);
            return;
        }
    }
    if (showing() && at >= nextTick_) tick();
    updateFrameDriver(now());
}

void OverlayController::updateFrameDriver(TimePoint at) {
    scheduler_.setMoving(showing() && secondsBetween(lastMove_, at) < movementWindow);
}

void OverlayController::updateIdleTimerAndMonitor() {
    if (auto* monitor = platform_.inputMonitor.get()) {
        if (showing() && !monitoring_) monitoring_ = monitor->start();
        if (!showing() && monitoring_) {
            monitor->stop();
            monitoring_ = false;
        }
    }
    scheduler_.setIdle(enabled_ && whatsAppRunning_, front_);
    updateFrameDriver(now());
}

void OverlayController::setFront(bool front) {
    const bool old = front_;
    front_ = front;
    lastFrontCheck_ = now();
    if (!front) {
        placer_.resetPrediction();
        scheduler_.cancelSettleChecks();
        hideAll();
    }
    updateIdleTimerAndMonitor();
    if (front && enabled_ && front != old) {
        ax_->resetSearch();
        wakeUp();
    }
}

void OverlayController::handleEvent(const platform::InputEvent& event) {
    if (!showing()) return;
    using Type = platform::InputEvent::Type;
    using Key = platform::InputKey;
    switch (event.type) {
        case Type::leftMouseDragged:
        case Type::scrollWheel:
            // The frame driver starts with the first scroll event, before any movement is read.
            lastMove_ = now();
            nextTick_ = {};
            updateFrameDriver(now());
            driveFrame();
            return;
        case Type::leftMouseUp:
            // A click on one of our cards is the card's own; the chat did not change.
            if (event.at && placer_.isOverCard(*event.at)) return;
            break;
        case Type::keyDown:
            if (event.key == Key::other && !event.shortcutModifier) return;
            break;
    }
    // A click or a key may have opened another chat.
    ax_->resetSearch();
    wakeUp();
    scheduler_.scheduleSettleChecks();
}

void OverlayController::settle() {
    if (!showing()) return;
    ax_->resetSearch();
    wakeUp();
}

void OverlayController::notesArrived(const std::string& chat) {
    if (!showing() || currentChat_ != chat) return;
    nextTick_ = {};
    tick();
}

void OverlayController::hideAll() {
    placer_.hideCards();
    chatOccluded_ = false;
    lastOcclusionCheck_ = {};
}

bool OverlayController::isChatOccluded(const std::optional<QRectF>& windowFrame, const QRectF& table) {
    const auto pid = ax_->pid();
    if (pid <= 0 || !windowFrame || !platform_.windowList) return false;
    const auto windows = platform_.windowList->onScreenWindows();
    if (!windows) return false;
    const double area = table.width() * table.height();
    if (area <= 0) return false;
    for (const auto& window : *windows) {
        if (window.pid != pid || window.layer != 0) continue;
        const auto& r = window.bounds;
        if (std::abs(r.left() - windowFrame->left()) <= sameWindowTolerance &&
            std::abs(r.top() - windowFrame->top()) <= sameWindowTolerance &&
            std::abs(r.width() - windowFrame->width()) <= sameWindowTolerance &&
            std::abs(r.height() - windowFrame->height()) <= sameWindowTolerance) {
            return false;
        }
        const auto covered = r.intersected(table);
        if (!covered.isEmpty() && covered.width() * covered.height() / area > occludedShare) return true;
    }
    return false;
}

}  // namespace quorvel
