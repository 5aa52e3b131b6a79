#include "app/AppDelegate.h"

#include "core/base/Bundle.h"
#include "core/base/Logger.h"
#include "core/base/Paths.h"
#include "core/chatwindow/WALocalization.h"
#include "core/chatwindow/WhatsAppAX.h"
#include "core/overlay/CardPanel.h"
#include "core/overlay/ServiceCardStates.h"
#include "core/setup/LoginItem.h"
#include "core/setup/QtDesktop.h"
#include "platform/AtspiAccessibility.h"
#include "platform/InputMonitor.h"
#include "platform/WindowList.h"
#include "platform/Workspace.h"
#include "platform/WorkspaceNotifications.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QIcon>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <QCoroTask>

namespace quorvel {

namespace {

constexpr int lastOpenAttempt = 4;
constexpr std::chrono::seconds openRetryDelay{2};

QUrl fileUrl(const std::filesystem::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

}  // namespace

AppDelegate::AppDelegate() = default;

AppDelegate::~AppDelegate() {
    if (dbWatcher_) dbWatcher_->stop();
    if (overlay_) overlay_->stop();
    if (service_) service_->stop();
}

std::string AppDelegate::versionText() {
    const auto& bundle = mainBundle();
    if (!bundle || bundle->shortVersion.empty()) return "dev";
    return bundle->shortVersion + (bundle->buildNumber.empty() ? "" : " (" + bundle->buildNumber + ")");
}

bool AppDelegate::launch() {
    permissions_ = std::make_unique<Permissions>(
        PermissionsEnvironment{std::make_shared<QtDesktop>(), std::make_shared<platform::AtspiAccessibility>()});
    if (permissions_->promptMoveToApplicationsIfNeeded()) return false;
    if (anotherInstanceRuns()) {
        log("another instance of Quorvel is already running; exiting");
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return false;
    }
    Paths::migrateLegacySupportIfNeeded(Paths::legacySupport(), Paths::support());
    log("Quorvel " + versionText() + " starting");
    WALocalization::preload();
    if (!Transcriber::isPrewarmedForCurrentEnvironment()) prewarmModel();
    showStatusItem();
    QPointer<AppDelegate> self(this);
    setup_ = std::make_unique<SetupController>(*permissions_, &modelStatus_, [self] {
        if (self) self->startPipeline(0);
    });
    setup_->run();
    return true;
}

// One copy per installed bundle; a build-tree executable is no bundle and always runs.
bool AppDelegate::anotherInstanceRuns() {
    const auto& bundle = mainBundle();
    if (!bundle || bundle->identifier.empty()) return false;
    auto folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) folder = QDir::tempPath();
    instanceLock_ = std::make_unique<QLockFile>(folder + "/" + QString::fromStdString(bundle->identifier) + ".lock");
    // A lock left by a crashed copy is taken over at once.
    instanceLock_->setStaleLockTime(0);
    return !instanceLock_->tryLock(0);
}

Transcriber& AppDelegate::transcriber() {
    if (!transcriber_) transcriber_ = std::make_shared<Transcriber>(Transcriber::defaultModel(), &modelStatus_);
    return *transcriber_;
}

// The first download and preparation begin before the permissions are granted.
void AppDelegate::prewarmModel() {
    transcriber();
    [](std::shared_ptr<Transcriber> transcriber) -> QCoro::Task<void> { co_await transcriber->start(); }(transcriber_);
}

void AppDelegate::startPipeline(int attempt) {
    if (service_) return;
    auto db = WADatabase::init(Paths::chatDB(), Paths::mediaRoot());
    if (!db) {
        if (attempt >= lastOpenAttempt + 1) return;
        log("ChatStorage.sqlite open failed after permissions granted (attempt " + std::to_string(attempt + 1) +
            "); retrying in 2s");
        QPointer<AppDelegate> self(this);
        QTimer::singleShot(openRetryDelay, this, [self, attempt] {
            if (self) self->startPipeline(attempt + 1);
        });
        return;
    }
    if (const auto& bundle = mainBundle(); bundle && !Permissions::needsMoveToApplications(bundle->path)) {
        LoginItem().enableOnFirstLaunch();
    }
    transcriber();
    db_ = db;
    dbWatcher_ = std::make_unique<DBWatcher>();
    service_ = std::make_shared<TranscriptionService>(db, transcriber_);

    const auto& workspace = platform::Workspace::shared();
    OverlayPlatform platform;
    platform.ax = std::make_shared<WhatsAppAX>(std::make_shared<platform::AtspiAccessibility>(), workspace);
    platform.panelFactory = [] { return std::make_unique<CardPanel>(); };
    platform.workspace = &workspace;
    platform.notifications = platform::WorkspaceNotifications::create(workspace);
    platform.inputMonitor = platform::InputMonitor::create();
    platform.windowList = platform::WindowList::create();
    overlay_ = std::make_unique<OverlayController>(db, std::make_shared<ServiceCardStates>(service_), std::move(platform));

    QPointer<OverlayController> overlay(overlay_.get());
    std::weak_ptr<TranscriptionService> service(service_);
    service_->setOnChange([overlay] {
        if (overlay) overlay->onTranscriptionChange();
    });
    dbWatcher_->addObserver([service, overlay] {
        if (const auto running = service.lock()) running->refresh();
        if (overlay) overlay->onDatabaseChanged();
    });
    dbWatcher_->start();
    service_->start();
    overlay_->start();
}

void AppDelegate::showStatusItem() {
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    statusItem_->setIcon(QIcon(":/Quorvel/Setup/icons/quorvel.svg"));
    statusItem_->setToolTip("Quorvel");
    statusItem_->setContextMenu(&menu_);
    // The menu is built anew just before each display.
    connect(&menu_, &QMenu::aboutToShow, this, &AppDelegate::rebuildMenu);
    rebuildMenu();
    statusItem_->show();
}

std::vector<MenuItem> AppDelegate::menuItems() { return statusMenuItems(menuState(), menuActions()); }

void AppDelegate::rebuildMenu() {
    menu_.clear();
    for (const auto& item : menuItems()) {
        if (item.isSeparator()) {
            menu_.addSeparator();
            continue;
        }
        auto* action = menu_.addAction(QString::fromStdString(item.title));
        action->setEnabled(item.enabled);
        action->setCheckable(item.checked);
        action->setChecked(item.checked);
        if (!item.keyEquivalent.empty()) action->setShortcut(QKeySequence("Ctrl+" + QString::fromStdString(item.keyEquivalent).toUpper()));
        if (item.action) connect(action, &QAction::triggered, this, [run = item.action] { run(); });
    }
}

StatusMenuState AppDelegate::menuState() const {
    StatusMenuState state;
    state.pipelineRunning = service_ && overlay_;
    if (state.pipelineRunning) {
        if (const auto issue = overlay_->compatibilityIssue()) {
            state.compatibility = *issue == OverlayController::CompatibilityIssue::accessibilityLost
                                      ? StatusMenuState::Compatibility::accessibilityLost
                                      : StatusMenuState::Compatibility::whatsAppLayoutChanged;
        }
        state.databaseSchemaChanged = db_ && db_->schemaError().has_value();
        state.modelLabel = modelStatus_.phase().label();
        state.modelFailed = modelStatus_.phase().kind() == ModelPhase::Kind::failed;
        state.serviceLoading = service_->loading();
        state.firstRunSetup = service_->firstRunSetup();
        state.serviceLoadFailed = service_->loadError().has_value();
        state.backlogPausedForPower = service_->backlogPausedForPower();
        const auto stats = service_->stats();
        state.done = stats.done;
        state.pending = stats.pending;
        state.working = stats.working;
        state.overlayEnabled = overlay_->enabled();
    }
    state.whatsAppInstalled = Permissions::whatsAppInstalled();
    state.whatsAppRunning = Permissions::whatsAppRunning();
    state.openAtLogin = LoginItem().enabled();
    state.websiteHost = QUrl(QStringLiteral(QUORVEL_WEBSITE)).host().toStdString();
    state.supportAddress = QUORVEL_SUPPORT_ADDRESS;
    state.versionText = versionText();
    return state;
}

StatusMenuActions AppDelegate::menuActions() {
    QPointer<AppDelegate> self(this);
    const auto weakly = [self](void (*run)(AppDelegate&)) {
        return [self, run] {
            if (self) run(*self);
        };
    };
    StatusMenuActions actions;
    actions.showSetup = weakly([](AppDelegate& d) { d.setup_->show(); });
    actions.retryModel = weakly([](AppDelegate& d) { d.service_->retryLoad(); });
    actions.openWhatsApp = [] { Permissions::openWhatsApp(); };
    actions.toggleOverlay = weakly([](AppDelegate& d) { d.overlay_->setEnabled(!d.overlay_->enabled()); });
    actions.toggleLogin = [] {
        const LoginItem item;
        item.set(!item.enabled());
    };
    actions.openFolder = [] { QDesktopServices::openUrl(fileUrl(Paths::support())); };
    actions.openLog = [] { QDesktopServices::openUrl(fileUrl(Paths::logURL())); };
    actions.openWebsite = [] { QDesktopServices::openUrl(QUrl(QStringLiteral(QUORVEL_WEBSITE))); };
    actions.openSupportEmail = [] {
        QUrl mail(QStringLiteral("mailto:") + QStringLiteral(QUORVEL_SUPPORT_ADDRESS));
        QUrlQuery query;
        query.addQueryItem("subject", QString::fromStdString("Quorvel " + versionText()));
        mail.setQuery(query);
        QDesktopServices::openUrl(mail);
    };
    actions.quit = [] { QCoreApplication::quit(); };
    return actions;
}

}  // namespace quorvel
