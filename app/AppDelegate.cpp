/*
 * Brings the application up in stages and takes it down in order. launch() checks whether this
 * copy may go on, begins loading the speech model, puts up the tray menu if wanted and hands over
 * to the setup controller. When setup reports ready, startPipeline() opens the chat database, with
 * retries, and ties watcher, service, overlay and voice notes together through weak callbacks. For
 * the menu, menuState() reads the components, menuActions() supplies the callbacks and
 * rebuildMenu() turns the resulting items into Qt actions. Whether service_ is set separates the
 * setup phase from the running one.
 */
#include "app/AppDelegate.h"

#include "core/base/Logger.h"
#include "core/base/Paths.h"
#include "core/chatwindow/WALocalization.h"
#include "core/overlay/ServiceCardStates.h"
#include "core/setup/LoginItem.h"
#include "core/speech/TranscriptStore.h"

#include <QCoreApplication>
#include <QCursor>
#include <QIcon>
#include <QPointer>
#include <QShortcut>
#include <QUrl>
#include <QUrlQuery>

#include <QCoroTask>

namespace quorvel {

namespace {

QUrl fileUrl(const std::filesystem::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

// Looks at the last path component alone: "/opt/Quorvel.app" passes, while "/opt/Quorvel.app/"
// does not, because a trailing slash leaves the filename empty.
bool endsWithApp(const std::filesystem::path& path) { return path.filename().string().ends_with(".app"); }

// The pointer is taken by value so that the coroutine's frame shares ownership and the transcriber
// outlives the suspended start().
QCoro::Task<void> prepareModel(std::shared_ptr<SpeechTranscribing> transcriber) { co_await transcriber->start(); }

}  // namespace

AppDelegate::AppDelegate(AppEnvironment environment) : environment_(std::move(environment)) {
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::terminate);
}

// Covers an end without aboutToQuit, such as a launch() that returned false; after a normal quit
// the terminated_ flag makes this call do nothing.
AppDelegate::~AppDelegate() { terminate(); }

std::string AppDelegate::versionText(const std::optional<Bundle>& bundle) {
    const std::string version = bundle && !bundle->shortVersion.empty() ? bundle->shortVersion : "dev";
    // Without a bundle the result is plain "dev"; a bundle with version "1.2" and no build number
    // gives "1.2" without brackets.
    if (!bundle || bundle->buildNumber.empty()) return version;
    return version + " (" + bundle->buildNumber + ")";
}

bool AppDelegate::launch() {
    permissions_ = std::make_unique<Permissions>(PermissionsEnvironment{
        environment_.desktop, environment_.accessibility, environment_.bundle, environment_.applicationsFolder,
        environment_.timers});
    // Both early returns come before the folder migration, the model load and the tray icon, so a
    // copy that must not go on has started none of them.
    if (permissions_->promptMoveToApplicationsIfNeeded()) return false;
    if (anotherInstanceRuns()) {
        log("another instance of Quorvel is already running; exiting");
        environment_.desktop->terminate();
        return false;
    }
    // Runs after the lock check, so a second copy that finds the lock held leaves without touching
    // the folders.
    Paths::migrateLegacyFoldersIfNeeded(Paths::current());
    log("Quorvel " + versionText(environment_.bundle) + " starting");
    if (isInstalledBundle() && environment_.makeUpdateController) {
        updater_ = environment_.makeUpdateController(*environment_.bundle);
    }
    WALocalization::preload();
    // Asking the question already creates the transcriber through the lazy accessor; only the
    // loading is conditional.
    if (!transcriber().isPrewarmed()) prewarmModel();
    // The menu can be built before setup_ and voiceNotes_ exist because its actions look them up
    // when they run, not when they are made.
    if (environment_.showStatusItem) showStatusItem();
    QPointer<AppDelegate> self(this);
    const auto onReady = [self] {
        if (self) self->startPipeline(0);
    };
    // Without probes the constructor is left to its own choice of probes and timers.
    setup_ = environment_.probes
                 ? std::make_unique<SetupController>(*permissions_, &modelStatus_, onReady, *environment_.probes,
                                                     environment_.timers)
                 : std::make_unique<SetupController>(*permissions_, &modelStatus_, onReady);
    setup_->setModelRetry([self] {
        if (self) self->retryModel();
    });
    setup_->setQuit(environment_.quit);
    // Must exist before setup_->run(): if run() reports ready at once, startPipeline() attaches
    // the service to this object.
    voiceNotes_ = std::make_unique<VoiceNotesController>();
    setup_->run();
    return true;
}

void AppDelegate::terminate() {
    if (terminated_) return;
    terminated_ = true;
    // A pending retry goes first, so that it cannot try to build the pipeline during shutdown;
    // startPipeline() checks terminated_ as well.
    if (openRetry_) openRetry_->stop();
    // The watcher's callback reaches the service and the overlay, so it is stopped ahead of both.
    if (dbWatcher_) {
        dbWatcher_->stop();
        log("database watcher stopped");
    }
    if (overlay_) {
        overlay_->stop();
        log("overlay stopped");
    }
    if (service_) {
        service_->stop();
        log("transcription service stopped");
    }
}

// A bundle whose name ends in ".app"; a bare executable in a build folder is none.
bool AppDelegate::isInstalledBundle() const {
    return environment_.bundle && endsWithApp(environment_.bundle->path) &&
           !Permissions::needsMoveToApplications(environment_.bundle->path);
}

// One copy per bundle identifier. The lock dies with its process, so a crash leaves nothing behind.
bool AppDelegate::anotherInstanceRuns() {
    const auto& bundle = environment_.bundle;
    // A copy without a bundle, without the ".app" ending or without an identifier takes no lock
    // and so may run beside others.
    if (!bundle || !endsWithApp(bundle->path) || bundle->identifier.empty()) return false;
    const auto lockPath = environment_.lockFolder / (bundle->identifier + ".lock");
    // Kept in a member because QLockFile releases the lock when it is destroyed; a local would
    // give it up on return.
    instanceLock_ = std::make_unique<QLockFile>(QString::fromStdString(lockPath.string()));
    // A lock whose process is gone is taken over at once, whatever its age.
    instanceLock_->setStaleLockTime(0);
    // A timeout of 0 means a single attempt without waiting, so launch is not held up by a running
    // copy.
    return !instanceLock_->tryLock(0);
}

// Creates the transcriber on first use and returns the same one afterwards. First-run preparation
// and the service therefore share one model, and both report through modelStatus_.
SpeechTranscribing& AppDelegate::transcriber() {
    if (!transcriber_) transcriber_ = environment_.makeTranscriber(&modelStatus_);
    return *transcriber_;
}

// The first download and preparation begin before the permissions are granted; the outcome is
// the service's to report.
void AppDelegate::prewarmModel() {
    // Called for its side effect: it fills transcriber_, which the next line passes on.
    transcriber();
    // The returned task is dropped on purpose. A QCoro task starts at once and keeps running after
    // its handle is gone.
    prepareModel(transcriber_);
}

// Before the service runs, the load is the first-run preparation's; after, the service's.
void AppDelegate::retryModel() {
    if (service_) service_->retryLoad();
    else prewarmModel();
}

void AppDelegate::startPipeline(int attempt) {
    // Setup's ready callback and the retry timer both lead here, so a call after the pipeline
    // exists, or after the stop, must change nothing.
    if (service_ || terminated_) return;
    auto db = environment_.openDatabase();
    if (!db) {
        // Attempts count from 0. With lastOpenRetry at 4, attempts 0 to 4 each schedule another
        // try and a failing attempt 5 gives up: six opens, with five waits of two seconds between
        // them.
        if (attempt > lastOpenRetry) return;
        log("ChatStorage.sqlite open failed after permissions granted (attempt " + std::to_string(attempt + 1) +
            "); retrying in 2s");
        // The timer's callback is created once and reads the number from this member when it
        // fires, so one timer serves every retry.
        nextOpenAttempt_ = attempt + 1;
        if (!openRetry_) {
            QPointer<AppDelegate> self(this);
            openRetry_ = environment_.timers(this, [self] {
                if (self) self->startPipeline(self->nextOpenAttempt_);
            });
        }
        openRetry_->start(openRetryDelay);
        return;
    }
    if (environment_.bundle && !Permissions::needsMoveToApplications(environment_.bundle->path)) {
        LoginItem().enableOnFirstLaunch();
    }
    transcriber();
    db_ = db;
    dbWatcher_ = std::make_unique<DBWatcher>();
    service_ = std::make_shared<TranscriptionService>(db, std::make_shared<TranscriptStore>(Paths::storeDB(), Paths::store()),
                                                      transcriber_);
    overlay_ = std::make_unique<OverlayController>(db, std::make_shared<ServiceCardStates>(service_),
                                                   environment_.overlayPlatform());

    voiceNotes_->attach(service_, db);

    // The callbacks hold weak references because the service and the watcher store them. Members
    // are destroyed in reverse order of declaration, so voiceNotes_ and overlay_ go before
    // service_ and dbWatcher_, and a late callback finds null instead of a dead object.
    QPointer<OverlayController> overlay(overlay_.get());
    QPointer<VoiceNotesController> voiceNotes(voiceNotes_.get());
    std::weak_ptr<TranscriptionService> service(service_);
    service_->setOnChange([overlay, voiceNotes] {
        if (overlay) overlay->onTranscriptionChange();
        if (voiceNotes) voiceNotes->onTranscriptionChange();
    });
    // On a database change the service refreshes first, then the overlay and the voice notes are
    // told, so both views are notified after the service has been.
    dbWatcher_->addObserver([service, overlay, voiceNotes] {
        if (const auto running = service.lock()) running->refresh();
        if (overlay) overlay->onDatabaseChanged();
        if (voiceNotes) voiceNotes->onDatabaseChanged();
    });
    // Starting comes last, once the callbacks are in place, so that no early change goes
    // unreported.
    dbWatcher_->start();
    service_->start();
    // The overlay object exists even where cards are unsupported. menuState() needs it to count
    // the pipeline as running, and terminate() can stop it either way.
    if (environment_.cardsSupported) {
        overlay_->start();
    } else {
        log("Wayland session: transcript cards need an X11 session and stay hidden");
    }
}

void AppDelegate::showStatusItem() {
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    statusItem_->setIcon(QIcon(":/Quorvel/Setup/icons/quorvel.svg"));
    statusItem_->setToolTip("Quorvel");
    // The tray icon does not take ownership. menu_ is declared before statusItem_ and
    // noTrayWindow_, so it outlives both users of it.
    statusItem_->setContextMenu(&menu_);
    // The menu is built anew just before each display.
    connect(&menu_, &QMenu::aboutToShow, this, &AppDelegate::rebuildMenu);
    // The icon has no other use, so either button opens the menu, as on a menu bar.
    connect(statusItem_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trigger is the plain click; the context click is served by setContextMenu(). The
        // visibility test keeps a second click from popping up an open menu again.
        if (reason == QSystemTrayIcon::Trigger && !menu_.isVisible()) menu_.popup(QCursor::pos());
    });
    // Fills the menu once up front, so it has entries before its first aboutToShow.
    rebuildMenu();
    // Where a tray appears later, the icon shows up in it.
    statusItem_->show();
    if (!environment_.trayAvailable()) {
        log("no system tray: the menu is offered in a window");
        noTrayWindow_ = std::make_unique<NoTrayWindow>(&menu_, menuActions().quit);
        noTrayWindow_->show();
    }
}

std::vector<MenuItem> AppDelegate::menuItems() { return statusMenuItems(menuState(), menuActions()); }

void AppDelegate::rebuildMenu() {
    menu_.clear();
    // The old shortcuts must go with the old actions: Qt treats two active shortcuts on the same
    // keys as ambiguous and does not emit activated.
    menuShortcuts_.clear();
    for (const auto& item : menuItems()) {
        if (item.isSeparator()) {
            menu_.addSeparator();
            continue;
        }
        // A single "&" would mark a keyboard mnemonic, not show itself.
        auto* action = menu_.addAction(QString::fromStdString(item.title).replace('&', "&&"));
        action->setEnabled(item.enabled);
        // An unticked entry is not checkable at all, so it shows no empty box. Checkable has to be
        // set before checked, since setChecked() has no effect on an action that is not checkable.
        action->setCheckable(item.checked);
        action->setChecked(item.checked);
        if (!item.keyEquivalent.empty()) {
            // A key equivalent of "q" becomes "Ctrl+Q".
            const QKeySequence keys("Ctrl+" + QString::fromStdString(item.keyEquivalent).toUpper());
            action->setShortcut(keys);
            // An action of a menu that belongs to no window never matches its own shortcut; the menu's
            // shortcut does while the menu is open.
            auto* shortcut = new QShortcut(keys, &menu_);
            connect(shortcut, &QShortcut::activated, action, &QAction::trigger);
            menuShortcuts_.emplace_back(shortcut);
        }
        // The wrapper drops the checked flag that triggered() carries; lines without an action
        // stay unconnected.
        if (item.action) connect(action, &QAction::triggered, this, [run = item.action] { run(); });
    }
}

StatusMenuState AppDelegate::menuState() const {
    StatusMenuState state;
    state.pipelineRunning = service_ && overlay_;
    state.modelLabel = modelStatus_.phase().label();
    state.modelFailed = modelStatus_.phase().kind() == ModelPhase::Kind::failed;
    // Everything inside dereferences service_ or overlay_. Before the pipeline runs, the defaults
    // of StatusMenuState stand, such as zero counts.
    if (state.pipelineRunning) {
        if (const auto issue = overlay_->compatibilityIssue()) {
            // Any issue other than lost accessibility is shown as a changed layout; no issue
            // leaves the value at none.
            state.compatibility = *issue == OverlayController::CompatibilityIssue::accessibilityLost
                                      ? StatusMenuState::Compatibility::accessibilityLost
                                      : StatusMenuState::Compatibility::whatsAppLayoutChanged;
        }
        state.cardsUnsupported = !environment_.cardsSupported;
        state.databaseSchemaChanged = db_ && db_->schemaError().has_value();
        state.serviceLoading = service_->loading();
        state.firstRunSetup = service_->firstRunSetup();
        state.serviceLoadFailed = service_->loadError().has_value();
        state.backlogPausedForPower = service_->backlogPausedForPower();
        state.transcriptSavesFailing = service_->transcriptSavesFailing();
        const auto stats = service_->stats();
        state.done = stats.done;
        state.pending = stats.pending;
        state.working = stats.working;
        state.overlayEnabled = overlay_->enabled();
    }
    state.whatsAppInstalled = Permissions::whatsAppInstalled();
    state.whatsAppRunning = Permissions::whatsAppRunning();
    state.openAtLogin = LoginItem().enabled();
    // Left absent without an updater, which makes the menu omit the update entry rather than grey
    // it out.
    if (updater_) state.canCheckForUpdates = updater_->canCheckForUpdates();
    state.websiteHost = QUrl(QStringLiteral(QUORVEL_WEBSITE)).host().toStdString();
    state.supportAddress = QUORVEL_SUPPORT_ADDRESS;
    state.versionText = versionText(environment_.bundle);
    std::error_code error;
    // The overload with an error code does not throw; a path that cannot be examined counts as no
    // log file.
    state.logFileExists = std::filesystem::is_regular_file(Paths::logURL(), error);
    return state;
}

StatusMenuActions AppDelegate::menuActions() {
    QPointer<AppDelegate> self(this);
    // Wraps a captureless function so that it runs only while the delegate lives; a menu item kept
    // longer then does nothing.
    const auto weakly = [self](void (*run)(AppDelegate&)) {
        return [self, run] {
            if (self) run(*self);
        };
    };
    StatusMenuActions actions;
    actions.showSetup = weakly([](AppDelegate& d) { d.setup_->show(); });
    actions.showVoiceNotes = weakly([](AppDelegate& d) { d.voiceNotes_->show(); });
    actions.retryModel = weakly([](AppDelegate& d) { d.retryModel(); });
    actions.openWhatsApp = [] { Permissions::openWhatsApp(); };
    // overlay_ is not checked here: statusMenuItems() offers this entry only while the pipeline
    // runs. In the same way, the update entry is active only when updater_ exists.
    actions.toggleOverlay = weakly([](AppDelegate& d) { d.overlay_->setEnabled(!d.overlay_->enabled()); });
    actions.toggleLogin = [] {
        // The state is read again at the click, so the toggle works from the current setting and
        // not from the tick the menu showed.
        const LoginItem item;
        item.set(!item.enabled());
    };
    actions.checkForUpdates = weakly([](AppDelegate& d) { d.updater_->checkForUpdates(); });
    actions.openFolder = weakly([](AppDelegate& d) { d.environment_.desktop->openUrl(fileUrl(Paths::support())); });
    actions.openLog = weakly([](AppDelegate& d) { d.environment_.desktop->openUrl(fileUrl(Paths::logURL())); });
    actions.openWebsite = weakly([](AppDelegate& d) { d.environment_.desktop->openUrl(QUrl(QStringLiteral(QUORVEL_WEBSITE))); });
    actions.openSupportEmail = weakly([](AppDelegate& d) {
        QUrl mail(QStringLiteral("mailto:") + QStringLiteral(QUORVEL_SUPPORT_ADDRESS));
        QUrlQuery query;
        query.addQueryItem("subject", QString::fromStdString("Quorvel " + versionText(d.environment_.bundle)));
        mail.setQuery(query);
        d.environment_.desktop->openUrl(mail);
    });
    actions.quit = environment_.quit;
    return actions;
}

}  // namespace quorvel
