#include "core/setup/LoginItem.h"

#include "core/base/Logger.h"
#include "core/base/Paths.h"
#include "core/base/UserDefaults.h"
#include "platform/DesktopEntry.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// A bare build has no bundle, yet its menu still shows whether the installed copy starts at login.
std::string identifierOf(const std::optional<Bundle>& bundle) {
    if (bundle && !bundle->identifier.empty()) return bundle->identifier;
    return QUORVEL_BUNDLE_IDENTIFIER;
}

}  // namespace

LoginItem::LoginItem() : LoginItem(mainBundle(), defaultAutostartFolder()) {}

LoginItem::LoginItem(std::optional<Bundle> bundle, fs::path autostartFolder)
    : bundle_(std::move(bundle)), entryFile_(autostartFolder / (identifierOf(bundle_) + ".desktop")) {}

fs::path LoginItem::defaultAutostartFolder() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome != nullptr && fs::path(configHome).is_absolute()) return fs::path(configHome) / "autostart";
    return Paths::home() / ".config/autostart";
}

// Inside the double quotes '"', '`', '$' and '\' take a backslash; '%' is doubled so that it is no
// field code; then every backslash is escaped once more because Exec is a string value.
std::string LoginItem::execValue(const fs::path& program) {
    std::string quoted = "\"";
    for (const char c : program.string()) {
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        if (c == '\\') quoted += "\\\\\\";
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

bool LoginItem::enabled() const {
    const auto entry = platform::DesktopEntry::read(entryFile_);
    return entry && !entry->hidden;
}

void LoginItem::set(bool enabled) const {
    const auto reason = enabled ? registerEntry() : unregisterEntry();
    if (reason) log(std::string("login item ") + (enabled ? "register" : "unregister") + " failed: " + *reason);
}

void LoginItem::enableOnFirstLaunch() const {
    if (UserDefaults::boolean(configuredKey).value_or(false)) return;
    if (!bundle_ || bundle_->path.extension() != ".app") return;
    UserDefaults::setBoolean(configuredKey, true);
    set(true);
}

// Written beside the entry and renamed into place, so the desktop never reads half an entry.
std::optional<std::string> LoginItem::registerEntry() const {
    if (!bundle_) return "not running from an installed bundle";
    std::error_code error;
    fs::create_directories(entryFile_.parent_path(), error);
    if (error) return "cannot create " + entryFile_.parent_path().string() + ": " + error.message();
    auto staging = entryFile_;
    staging += ".new";
    {
        std::ofstream out(staging, std::ios::trunc);
        out << "[Desktop Entry]\n"
            << "Type=Application\n"
            << "Name=Quorvel\n"
            << "Exec=" << execValue(bundle_->executable) << "\n"
            << "Hidden=false\n"
            << "X-GNOME-Autostart-enabled=true\n";
        if (!out.flush()) return "cannot write " + staging.string();
    }
    fs::rename(staging, entryFile_, error);
    if (error) {
        std::error_code ignored;
        fs::remove(staging, ignored);
        return "cannot write " + entryFile_.string() + ": " + error.message();
    }
    return std::nullopt;
}

std::optional<std::string> LoginItem::unregisterEntry() const {
    std::error_code error;
    fs::remove(entryFile_, error);
    if (error) return "cannot remove " + entryFile_.string() + ": " + error.message();
    return std::nullopt;
}

}  // namespace quorvel
