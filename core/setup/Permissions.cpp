#include "core/setup/Permissions.h"

#include "core/base/Logger.h"
#include "core/base/WhatsAppBundle.h"
#include "platform/Workspace.h"


#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

Alert moveAlert() {
    return {"Move Quorvel to Applications?",
            onRunningDesktop("Quorvel is running from a disk image. Moving it to your Applications folder ensures your "
                             "permissions and login item keep working after restarting your Mac."),
            {"Move to Applications", "Quit"}};
}

Alert manualMoveAlert() {
    return {"Couldn't Move Automatically",
            onRunningDesktop(
                "Please drag Quorvel.app into your Applications folder manually, then open it from Applications."),
            {"OK"}};
}

QUrl fileUrl(const fs::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

std::string failure(const std::string& what, const fs::path& path, const std::error_code& error) {
    return what + " " + path.string() + ": " + error.message();
}

}  // namespace

fs::path PermissionsEnvironment::defaultApplicationsFolder() { return Paths::home() / QUORVEL_APPLICATIONS_FOLDER; }

// Installed means that the workspace can resolve the identifier to an application; whether it is
// running is a separate question.
bool Permissions::whatsAppInstalled() {
    return platform::Workspace::shared().applicationURL(whatsAppBundleIdentifier).has_value();
}

bool Permissions::whatsAppRunning() {
    return !platform::Workspace::shared().runningApplications(whatsAppBundleIdentifier).empty();
}

void Permissions::openWhatsApp() {
    const auto& workspace = platform::Workspace::shared();
    if (!workspace.applicationURL(whatsAppBundleIdentifier)) return;
    workspace.openApplication(whatsAppBundleIdentifier);
}

// Volumes that udisks mounts for the user ("/media/<user>/…" on Debian, "/run/media/<user>/…"
// elsewhere) may be gone next time; an AppImage runs from a mount under its temporary folder that
// changes with every start.
bool Permissions::needsMoveToApplications(const fs::path& bundlePath) {
    // The suffix is tested first, so "/media/u/disk/Quorvel.app" needs a move while
    // "/media/u/disk/build" does not. The mount marker may sit anywhere in the path, as in
    // "/tmp/.mount_Quo1/Quorvel.app".
    const auto path = bundlePath.string();
    if (!path.ends_with(".app")) return false;
    if (path.starts_with("/media/") || path.starts_with("/run/media/")) return true;
    return path.find("/.mount_") != std::string::npos;
}

Permissions::DatabaseAccess Permissions::probeDatabaseAccess(const fs::path& database) {
    const int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return DatabaseAccess::granted;
    }
    // Just ENOENT counts as missing; every other failure to open, EACCES for example, is reported
    // as denied.
    return errno == ENOENT ? DatabaseAccess::missing : DatabaseAccess::denied;
}

// The timer is built from the factory inside environment_, so environment_ must stay declared
// before accessibilityCheck_. The callback uses this object, but nothing is due until
// requestAccessibility() starts the timer.
Permissions::Permissions(PermissionsEnvironment environment)
    : environment_(std::move(environment)),
      accessibilityCheck_(environment_.timers(this, [this] { checkAccessibilityAfterRequest(); })) {}

Permissions::~Permissions() = default;

bool Permissions::promptMoveToApplicationsIfNeeded() {
    if (!environment_.bundle || !needsMoveToApplications(environment_.bundle->path)) return false;
    auto& desktop = *environment_.desktop;
    if (desktop.runAlert(moveAlert()) == 0) {
        if (const auto reason = moveToApplications()) {
            log("move to Applications failed: " + *reason);
            desktop.runAlert(manualMoveAlert());
        }
    }
    desktop.terminate();
    return true;
}

// The running copy stays where it is: it may be read-only, and it ends right after this anyway.
std::optional<std::string> Permissions::moveToApplications() {
    // Dereferenced unchecked: the caller has already established that there is a bundle.
    const auto& bundle = *environment_.bundle;
    const auto destination = environment_.applicationsFolder / bundleName;
    std::error_code error;
    fs::create_directories(environment_.applicationsFolder, error);
    if (error) return failure("cannot create", environment_.applicationsFolder, error);
    // An earlier copy has to go first, since the recursive copy below has no overwrite option and
    // fails on files that exist. Removing a path that is not there is no error.
    fs::remove_all(destination, error);
    if (error) return failure("cannot remove", destination, error);
    fs::copy(bundle.path, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) return failure("cannot copy " + bundle.path.string() + " to", destination, error);
    // Rebases the executable onto the copy: with the bundle at "/media/u/Quorvel.app" and the
    // executable at "bin/quorvel" inside it, the result is "bin/quorvel" under the destination.
    const auto executable = destination / bundle.executable.lexically_relative(bundle.path);
    if (!environment_.desktop->startDetached("/bin/sh", relaunchArguments(executable))) {
        return "cannot start /bin/sh to open " + executable.string();
    }
    return std::nullopt;
}

QStringList Permissions::relaunchArguments(const fs::path& executable) {
    // After the script, "sh" fills $0 and the path becomes $1, quoted so that spaces survive. The
    // pause is a fixed 0.6 seconds, not a wait for this process to exit, and exec replaces the
    // shell with the program.
    return {"-c", "sleep 0.6 && exec \"$1\"", "sh", QString::fromStdString(executable.string())};
}

bool Permissions::accessibilityTrusted() const { return environment_.accessibility->isProcessTrusted(); }

void Permissions::requestAccessibility() {
    if (accessibilityPrompted_) {
        openAccessibilitySettings();
        return;
    }
    // Not reset anywhere in this class, so it holds for the life of the object.
    accessibilityPrompted_ = true;
    environment_.accessibility->requestTrust();
    accessibilityCheck_->start(accessibilityCheckDelay);
}

void Permissions::checkAccessibilityAfterRequest() {
    // If the application still has the focus after the delay, no dialog of the desktop took it,
    // and the help page is opened instead. If the focus has moved away, the user is left alone
    // with whatever took it.
    if (!accessibilityTrusted() && environment_.desktop->applicationActive()) openAccessibilitySettings();
}

// Debian 12's GNOME 43 names the panel "universal-access"; Plasma 5's module is "kcm_access".
std::pair<QString, QStringList> Permissions::accessibilitySettingsCommand(DesktopKind desktop) {
    switch (desktop) {
        case DesktopKind::gnome: return {QStringLiteral("gnome-control-center"), {QStringLiteral("universal-access")}};
        case DesktopKind::kde: return {QStringLiteral("systemsettings"), {QStringLiteral("kcm_access")}};
        case DesktopKind::other: break;
    }
    return {};
}

void Permissions::openAccessibilitySettings() {
    const auto [program, arguments] = accessibilitySettingsCommand(environment_.desktopKind);
    if (!program.isEmpty() && environment_.desktop->startDetached(program, arguments)) return;
    environment_.desktop->openUrl(QUrl(QStringLiteral(QUORVEL_ACCESSIBILITY_HELP_URL)));
}

// A folder that cannot be entered hides what is below it: the first thing that can be seen, going
// up, is the one whose permissions stop the reading.
fs::path Permissions::whatsAppDataItem() const {
    auto item = environment_.chatDB;
    std::error_code error;
    while (item.has_relative_path() && !fs::exists(fs::symlink_status(item, error))) item = item.parent_path();
    return item;
}

void Permissions::openFullDiskAccessSettings() {
    const auto item = whatsAppDataItem();
    if (environment_.desktop->showItemProperties(fileUrl(item))) return;
    std::error_code error;
    environment_.desktop->openUrl(fileUrl(fs::is_directory(item, error) ? item : item.parent_path()));
}

void Permissions::revealWhatsAppData() {
    const auto item = whatsAppDataItem();
    if (environment_.desktop->showItem(fileUrl(item))) return;
    environment_.desktop->openUrl(fileUrl(item.parent_path()));
}

}  // namespace quorvel
