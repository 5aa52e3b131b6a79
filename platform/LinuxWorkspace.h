#pragma once

#include "platform/Workspace.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

// Applications are desktop entries: "net.whatsapp.WhatsApp" is net.whatsapp.WhatsApp.desktop in
// applications/ of the first data folder that has it. The application is installed in the folder
// of the program the entry runs, and runs as every process of this desktop session (our user's, on
// our display) whose executable is that program.
class LinuxWorkspace final : public Workspace {
public:
    // Earlier folders win over later ones.
    explicit LinuxWorkspace(std::vector<std::filesystem::path> dataFolders = defaultDataFolders());

    std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) const override;
    std::optional<RunningApplication> runningApplication(std::int32_t pid) const override;
    std::optional<std::filesystem::path> applicationURL(const std::string& bundleIdentifier) const override;
    // Starts the entry's program alone, without the arguments of its Exec line.
    bool openApplication(const std::string& bundleIdentifier) const override;

    // $XDG_DATA_HOME (default ~/.local/share), then each of $XDG_DATA_DIRS (default
    // /usr/local/share:/usr/share).
    static std::vector<std::filesystem::path> defaultDataFolders();

private:
    struct Application {
        std::string bundleIdentifier;
        std::filesystem::path program;    // as the entry names it, links kept
        std::filesystem::path executable; // the file the kernel runs, links resolved
    };

    std::vector<Application> applications() const;
    std::optional<Application> find(const std::string& bundleIdentifier) const;
    std::vector<Application> scan() const;

    std::vector<std::filesystem::path> dataFolders_;
    mutable std::mutex lock_;
    mutable std::vector<Application> scanned_;
    mutable std::optional<std::chrono::steady_clock::time_point> scannedAt_;
};

}  // namespace quorvel::platform
