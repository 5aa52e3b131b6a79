#pragma once

#include "app/UpdateController.h"
#include "core/base/Bundle.h"
#include "core/base/OneShotTimer.h"
#include "core/chat/WADatabase.h"
#include "core/overlay/OverlayController.h"
#include "core/setup/Desktop.h"
#include "core/setup/SetupModel.h"
#include "core/speech/Transcriber.h"
#include "platform/AccessibilityAPI.h"

#include <QCoreApplication>
#include <QSystemTrayIcon>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

// Everything the application takes from the machine it runs on; `system()` is the real machine,
// tests replace parts of it.
struct AppEnvironment {
    std::shared_ptr<Desktop> desktop;
    std::shared_ptr<platform::AccessibilityAPI> accessibility;
    std::optional<Bundle> bundle;
    std::filesystem::path applicationsFolder;
    // Where the one-copy-per-bundle lock lives.
    std::filesystem::path lockFolder;
    TimerFactory timers = eventLoopTimers();
    // Absent: the real permission checks.
    std::optional<PermissionProbes> probes;
    std::function<std::shared_ptr<WADatabase>()> openDatabase;
    std::function<std::shared_ptr<SpeechTranscribing>(ModelStatus*)> makeTranscriber;
    // The accessibility reader, the card windows and the desktop's windows and input.
    std::function<OverlayPlatform()> overlayPlatform;
    std::function<std::unique_ptr<UpdateController>(const Bundle&)> makeUpdateController;
    // Cards are placed only where screen coordinates mean something.
    bool cardsSupported = true;
    bool showStatusItem = true;
    // Whether the desktop shows tray icons; without, the menu is offered in a window.
    std::function<bool()> trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    // Ends the event loop; the delegate's stop steps run as it ends.
    std::function<void()> quit = [] { QCoreApplication::quit(); };

    static AppEnvironment system();
};

}  // namespace quorvel
