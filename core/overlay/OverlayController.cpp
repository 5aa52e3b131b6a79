#include "core/overlay/OverlayController.h"

#include "core/base/Logger.h"
#include "core/chatwindow/AXTiming.h"

#include <QGuiApplication>
#include <QScreen>

#include <QCoroTask>

#include <algorithm>

namespace quorvel {

namespace {

using namespace std::chrono_literals;

constexpr const char* whatsAppIdentifier = "net.whatsapp.WhatsApp";
constexpr double movementWindow = 1;
constexpr double fullReadWhileMoving = 0.12;
constexpr double fullReadAtRest = 1.5;
constexpr double nextUpdateAtRest = 0.09;
constexpr double nextUpdateAfterMiss = 0.05;
constexpr double nextUpdateNotShowing = 0.5;
constexpr int missesBeforeHiding = 7;
constexpr double frontRecheck = 2;
constexpr int notesPerChat = 2000;

Clock::TimePoint after(Clock::TimePoint from, double seconds) {
    return from + std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

OverlayController::OverlayController(std::shared_ptr<WADatabase> db, std::shared_ptr<CardStates> service,
                                     OverlayPlatform platform)
    : db_(std::move(db)),
      service_(std::move(service)),
      platform_(std::move(platform)),
      ax_(platform_.ax),
      clock_(platform_.clock),
      trace_(qEnvironmentVariableIsSet("WA_TRACE")) {
    // X11 has no display link: the frame driver is a precise 60 Hz timer.
    frameTimer_.setTimerType(Qt::PreciseTimer);
    frameTimer_.setInterval(16);
    connect(&frameTimer_, &QTimer::timeout, this, &OverlayController::driveFrame);
    deferredTick_.setSingleShot(true);
    deferredTick_.setInterval(0);
    connect(&deferredTick_, &QTimer::timeout, this, [this] {
        nextTick_ = {};
        tick();
    });
    idleTimer_.setTimerType(Qt::CoarseTimer);
    connect(&idleTimer_, &QTimer::timeout, this, &OverlayController::driveFrame);
    firstSettleCheck_ = platform_.timers(this, [this] { settle(); });
    secondSettleCheck_ = platform_.timers(this, [this] { settle(); });
}

OverlayController::~OverlayController() {
    if (notesFetch_) notesFetch_->stop.request_stop();
}

void OverlayController::logOnce(const std::string& line) {
    if (line == lastDebug_) return;
    lastDebug_ = line;
    log(line);
}

bool OverlayController::isWhatsApp(const std::optional<platform::RunningApplication>& application) const {
    return application && application->bundleIdentifier == whatsAppIdentifier;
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
    whatsAppRunning_ = platform_.workspace && !platform_.workspace->runningApplications(whatsAppIdentifier).empty();
    front_ = whatsAppRunning_ && isWhatsAppFrontmost();
    lastFrontCheck_ = now();
    updateIdleTimerAndMonitor();
    if (auto* notifications = platform_.notifications.get()) {
        notifications->watch(whatsAppIdentifier);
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
    }
    if (auto* monitor = platform_.inputMonitor.get()) {
        observers_.push_back(connect(monitor, &platform::InputMonitor::input, this, &OverlayController::handleEvent));
    }
    if (showing()) wakeUp();
}

void OverlayController::stop() {
    frameTimer_.stop();
    deferredTick_.stop();
    frameDriverActive_ = false;
    idleTimer_.stop();
    idleInterval_ = 0;
    cancelSettleChecks();
    if (notesFetch_) notesFetch_->stop.request_stop();
    notesFetch_.reset();
    for (const auto& observer : observers_) disconnect(observer);
    observers_.clear();
    if (monitoring_ && platform_.inputMonitor) platform_.inputMonitor->stop();
    monitoring_ = false;
    hideAll();
    panelPool_.clear();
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
    if (showing()) deferredTick_.start();
}

void OverlayController::onDatabaseChanged() {
    dbDirty_ = true;
    ax_->invalidateDescriptions();
    if (showing()) wakeUp();
}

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
        logOnce(std::string("no overlay: enabled=") + (enabled_ ? "true" : "false") + " front=" + (front_ ? "true" : "false"));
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
        logOnce("no snapshot (" + std::to_string(misses_) + "): " + ax_->failure());
        checkCompatibility(at);
        if (misses_ >= missesBeforeHiding) hideAll();
        nextTick_ = after(at, nextUpdateAfterMiss);
        return;
    }

    misses_ = 0;
    firstLayoutFailure_.reset();
    compatibilityIssue_.reset();
    if (currentChat_ != snapshot->chat) {
        currentChat_ = snapshot->chat;
        expandedID_.reset();
    }
    if (snapshot->moving) {
        // A movement after a rest reads everything again at the next update.
        if (sinceMove >= movementWindow) lastFull_ = {};
        lastMove_ = at;
    }
    nextTick_ = secondsBetween(lastMove_, at) < movementWindow ? at : after(at, nextUpdateAtRest);
    predict(snapshot->velocity);
    const auto notes = notesForChat(snapshot->chat, fullRead || dbDirty_);
    if (fullRead && sinceMove >= movementWindow && secondsBetween(lastOcclusionCheck_, at) >= 1) {
        lastOcclusionCheck_ = at;
        chatOccluded_ = isChatOccluded(snapshot->windowFrame, snapshot->table);
    }
    if (chatOccluded_) {
        // Covered stays covered until the next full read at rest looks again.
        hideCards();
    } else {
        layoutCards(*snapshot, *notes, fullRead);
    }
}

void OverlayController::driveFrame() {
    if (AXTiming::enabled()) {
        AXTiming::count(std::string("fire(link paused: ") + (frameDriverActive_ ? "false" : "true") + ")");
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
    frameDriverActive_ = showing() && secondsBetween(lastMove_, at) < movementWindow;
    if (frameDriverActive_ && !frameTimer_.isActive()) frameTimer_.start();
    if (!frameDriverActive_ && frameTimer_.isActive()) frameTimer_.stop();
}

void OverlayController::updateIdleTimerAndMonitor() {
    if (auto* monitor = platform_.inputMonitor.get()) {
        if (showing() && !monitoring_) monitoring_ = monitor->start();
        if (!showing() && monitoring_) {
            monitor->stop();
            monitoring_ = false;
        }
    }
    const int interval = enabled_ && whatsAppRunning_ ? (front_ ? 2 : 5) : 0;
    if (interval != idleInterval_) {
        idleTimer_.stop();
        idleInterval_ = interval;
        if (interval > 0) idleTimer_.start(std::chrono::seconds(interval));
    }
    updateFrameDriver(now());
}

void OverlayController::setFront(bool front) {
    const bool old = front_;
    front_ = front;
    lastFrontCheck_ = now();
    if (!front) {
        predicted_ = 0;
        cancelSettleChecks();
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
            if (event.at && isOverCard(*event.at)) return;
            break;
        case Type::keyDown:
            if (event.key == Key::other && !event.shortcutModifier) return;
            break;
    }
    // A click or a key may have opened another chat.
    ax_->resetSearch();
    wakeUp();
    scheduleSettleChecks();
}

bool OverlayController::isOverCard(const QPointF& at) const {
    return std::any_of(panels_.begin(), panels_.end(),
                       [&](const auto& entry) { return entry.second->isVisible() && entry.second->frame().contains(at); });
}

void OverlayController::scheduleSettleChecks() {
    cancelSettleChecks();
    firstSettleCheck_->start(250ms);
    secondSettleCheck_->start(750ms);
}

void OverlayController::cancelSettleChecks() {
    firstSettleCheck_->stop();
    secondSettleCheck_->stop();
}

void OverlayController::settle() {
    if (!showing()) return;
    ax_->resetSearch();
    wakeUp();
}

void OverlayController::checkCompatibility(TimePoint at) {
    switch (ax_->health()) {
        case ChatReaderHealth::ok:
            firstLayoutFailure_.reset();
            compatibilityIssue_.reset();
            return;
        case ChatReaderHealth::permissionLost:
            firstLayoutFailure_.reset();
            if (compatibilityIssue_ == CompatibilityIssue::accessibilityLost) return;
            compatibilityIssue_ = CompatibilityIssue::accessibilityLost;
            log("Accessibility permission lost");
            return;
        case ChatReaderHealth::layoutChanged:
            if (!firstLayoutFailure_) {
                firstLayoutFailure_ = at;
                return;
            }
            if (secondsBetween(*firstLayoutFailure_, at) < layoutFailureThreshold ||
                compatibilityIssue_ == CompatibilityIssue::whatsAppLayoutChanged) {
                return;
            }
            compatibilityIssue_ = CompatibilityIssue::whatsAppLayoutChanged;
            log("WhatsApp accessibility layout appears to have changed; transcripts paused");
            return;
    }
}

std::shared_ptr<const MatchableNotes> OverlayController::notesForChat(const std::string& chat, bool refresh) {
    static const auto none = std::make_shared<const MatchableNotes>(std::vector<VoiceNote>{});
    const bool cachedForChat = chatNotes_ && chatNotes_->chat == chat;
    if (cachedForChat && !refresh) return chatNotes_->notes;
    dbDirty_ = false;
    auto version = databaseVersion(db_->dbURL());
    if (cachedForChat && chatNotes_->version == version) return chatNotes_->notes;
    if (!(notesFetch_ && notesFetch_->chat == chat && notesFetch_->version == version)) {
        if (notesFetch_) notesFetch_->stop.request_stop();
        notesFetch_ = NotesFetch{chat, version, {}};
        fetchNotes(chat, std::move(version));
    }
    return cachedForChat ? chatNotes_->notes : none;
}

void OverlayController::fetchNotes(std::string chat, std::string version) {
    QPointer<OverlayController> self(this);
    const auto stop = notesFetch_->stop.get_token();
    auto fetch = [](QPointer<OverlayController> self, std::shared_ptr<WADatabase> db, std::string chat,
                    std::string version, std::stop_token stop) -> QCoro::Task<void> {
        auto notes = co_await db->notes(chat, notesPerChat);
        if (stop.stop_requested() || !self) co_return;
        // A failed read gives the chat no notes, and so no cards.
        self->chatNotes_ = ChatNotes{
            chat, std::make_shared<const MatchableNotes>(notes.hasValue() ? std::move(notes.value()) : std::vector<VoiceNote>{}),
            version};
        if (self->notesFetch_ && self->notesFetch_->chat == chat && self->notesFetch_->version == version) {
            self->notesFetch_.reset();
        }
        if (self->showing() && self->currentChat_ == chat) {
            self->nextTick_ = {};
            self->tick();
        }
    };
    fetch(self, db_, std::move(chat), std::move(version), stop);
}

}  // namespace quorvel
