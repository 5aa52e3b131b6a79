/*
 * Assembles the real machine's services into the environment that AppDelegate works from. Shared
 * objects are created at once, while the database, transcriber, overlay platform and update
 * controller are factories that run when the delegate asks for them. Fields not set here keep the
 * defaults from the struct.
 */
#include "app/AppEnvironment.h"

#include "core/base/Paths.h"
#include "core/chatwindow/WhatsAppAX.h"
#include "core/overlay/CardPanel.h"
#include "core/setup/Permissions.h"
#include "core/setup/QtDesktop.h"
#include "platform/AtspiAccessibility.h"
#include "platform/InputMonitor.h"
#include "platform/WindowList.h"
#include "platform/Workspace.h"
#include "platform/WorkspaceNotifications.h"
#include "platform/X11Display.h"

#include <QDir>
#include <QStandardPaths>

namespace quorvel {

namespace {

std::filesystem::path runtimeFolder() {
    auto folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // Qt returns an empty path where no runtime folder is available; the temporary folder then
    // holds the lock.
    if (folder.isEmpty()) folder = QDir::tempPath();
    return folder.toStdString();
}

}  // namespace

AppEnvironment AppEnvironment::system() {
    AppEnvironment environment;
    environment.desktop = std::make_shared<QtDesktop>();
    environment.accessibility = std::make_shared<platform::AtspiAccessibility>();
    environment.bundle = mainBundle();
    environment.applicationsFolder = PermissionsEnvironment::defaultApplicationsFolder();
    environment.lockFolder = runtimeFolder();
    // Opens afresh on each call, which is what lets the delegate's retries succeed after an
    // earlier failure.
    environment.openDatabase = [] { return WADatabase::init(Paths::chatDB(), Paths::mediaRoot()); };
    environment.makeTranscriber = [](ModelStatus* status) -> std::shared_ptr<SpeechTranscribing> {
        return std::make_shared<Transcriber>(Transcriber::defaultModel(), status);
    };
    // Captures the accessibility object by value, so the overlay shares the one the permission
    // checks use and does not depend on the local environment variable.
    environment.overlayPlatform = [accessibility = environment.accessibility] {
        const auto& workspace = platform::Workspace::shared();
        OverlayPlatform platform;
        platform.ax = std::make_shared<WhatsAppAX>(accessibility, workspace);
        platform.panelFactory = [] { return std::make_unique<CardPanel>(); };
        platform.workspace = &workspace;
        platform.notifications = platform::WorkspaceNotifications::create(workspace);
        platform.inputMonitor = platform::InputMonitor::create();
        platform.windowList = platform::WindowList::create();
        return platform;
    };
    environment.makeUpdateController = [desktop = environment.desktop](const Bundle& bundle) {
        return std::make_unique<UpdateController>(QUORVEL_UPDATE_FEED, bundle.shortVersion, desktop);
    };
    // A Wayland session still supports cards if its windows are placed through X11.
    environment.cardsSupported = !platform::isWaylandSession() || platform::placesWindowsOnX11();
    return environment;
}

}  // namespace quorvel
