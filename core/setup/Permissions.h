#pragma once

#include "core/base/Bundle.h"
#include "core/base/OneShotTimer.h"
#include "core/base/Paths.h"
#include "core/base/PlatformWords.h"
#include "core/setup/Desktop.h"
#include "platform/AccessibilityAPI.h"

#include <QObject>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

// What the permission operations act on; by default the running program's own bundle and folders.
struct PermissionsEnvironment {
    std::shared_ptr<Desktop> desktop;
    // Used on the main thread only.
    std::shared_ptr<platform::AccessibilityAPI> accessibility;
    std::optional<Bundle> bundle = mainBundle();
    // Where a copy running from a passing location is moved to.
    std::filesystem::path applicationsFolder = defaultApplicationsFolder();
    TimerFactory timers = eventLoopTimers();
    // The desktop whose settings the accessibility button opens.
    DesktopKind desktopKind = runningDesktop();
    // WhatsApp's database, whose permissions the file-access buttons show.
    std::filesystem::path chatDB = Paths::chatDB();

    // The build's applications folder, under the home folder unless it is absolute.
    static std::filesystem::path defaultApplicationsFolder();
};

// The permissions the program needs, the shortcuts to where the user grants them, WhatsApp itself,
// and the offer to move the program to a lasting place. Main thread only.
class Permissions final : public QObject {
public:
    // What opening the chat database says about the user's file-access permission.
    enum class DatabaseAccess { granted, denied, missing };

    static constexpr const char* bundleName = "Quorvel.app";
    // How long the desktop gets to show its own answer to the Accessibility request.
    static constexpr std::chrono::milliseconds accessibilityCheckDelay{500};

    static bool whatsAppInstalled();
    static bool whatsAppRunning();
    static void openWhatsApp();

    // A copy on a removable volume or inside an AppImage's temporary mount does not last.
    static bool needsMoveToApplications(const std::filesystem::path& bundlePath);

    // Opens the database read-only and closes it again; nothing is read, nothing logged.
    static DatabaseAccess probeDatabaseAccess(const std::filesystem::path& database = Paths::chatDB());

    explicit Permissions(PermissionsEnvironment environment);
    ~Permissions() override;

    // When the bundle needs a move: offers it, moves and relaunches on consent, and ends the
    // application in every case; true then, and the caller stops its launch.
    bool promptMoveToApplicationsIfNeeded();

    Desktop& desktop() const { return *environment_.desktop; }

    bool accessibilityTrusted() const;
    // The first call in a run asks the desktop; later ones open the settings directly.
    void requestAccessibility();
    // The running desktop's accessibility settings; the help page where it has none.
    void openAccessibilitySettings();
    // The file manager's properties of WhatsApp's database, or of the nearest folder above it that
    // can be seen: where reading it is allowed. The folder itself without a file manager.
    void openFullDiskAccessSettings();
    // The same file selected in its folder.
    void revealWhatsAppData();

    // The program and arguments of a desktop's accessibility settings; an empty program for none.
    static std::pair<QString, QStringList> accessibilitySettingsCommand(DesktopKind desktop);

    // The command that opens the moved copy once this process has gone: the path is an argument
    // of the shell, never part of its script.
    static QStringList relaunchArguments(const std::filesystem::path& executable);

private:
    // The reason the move failed, if it did.
    std::optional<std::string> moveToApplications();
    void checkAccessibilityAfterRequest();
    std::filesystem::path whatsAppDataItem() const;

    PermissionsEnvironment environment_;
    bool accessibilityPrompted_ = false;
    std::unique_ptr<OneShotTimer> accessibilityCheck_;
};

}  // namespace quorvel
