#pragma once

#include "core/base/Bundle.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel {

// Starting the program at login: an XDG autostart entry named after the bundle identifier that
// runs the bundle's executable.
class LoginItem {
public:
    static constexpr const char* configuredKey = "loginItemConfigured";

    // The running bundle's entry in the user's autostart folder.
    LoginItem();
    LoginItem(std::optional<Bundle> bundle, std::filesystem::path autostartFolder);

    // The entry is there and not hidden.
    bool enabled() const;
    // Writes or removes the entry; a failure is logged and otherwise ignored.
    void set(bool enabled) const;
    // Switches the item on once, for an installed copy, so that a later choice of the user stands.
    void enableOnFirstLaunch() const;

    const std::filesystem::path& entryFile() const { return entryFile_; }

    // $XDG_CONFIG_HOME/autostart, or ~/.config/autostart.
    static std::filesystem::path defaultAutostartFolder();
    // The entry's Exec value for this program, quoted and escaped as desktop entries require.
    static std::string execValue(const std::filesystem::path& program);

private:
    // The reason it failed, if it did.
    std::optional<std::string> registerEntry() const;
    std::optional<std::string> unregisterEntry() const;

    std::optional<Bundle> bundle_;
    std::filesystem::path entryFile_;
};

}  // namespace quorvel
