#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

struct RunningApplication {
    std::int32_t pid = 0;
    std::string bundleIdentifier;  // empty when the desktop does not know the program
};

// What the desktop knows about installed and running applications. On Linux a bundle identifier is
// a desktop-entry id: "net.whatsapp.WhatsApp" is the entry net.whatsapp.WhatsApp.desktop.
class Workspace {
public:
    virtual ~Workspace() = default;

    // The running instances of the application, oldest first.
    virtual std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) const = 0;

    // The running application of this process, when the process is running at all.
    virtual std::optional<RunningApplication> runningApplication(std::int32_t pid) const = 0;

    // Where the application with this bundle identifier is installed, if the desktop knows it.
    virtual std::optional<std::filesystem::path> applicationURL(const std::string& bundleIdentifier) const = 0;

    // Starts the application without arguments, detached from this process; false when it is not
    // installed or did not start.
    virtual bool openApplication(const std::string& bundleIdentifier) const = 0;

    // The process's workspace. Tests may install another before its first use.
    static const Workspace& shared();
    static void install(std::unique_ptr<Workspace> workspace);
};

}  // namespace quorvel::platform
