#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::platform {

// What the desktop knows about installed applications.
class Workspace {
public:
    virtual ~Workspace() = default;

    // Where the application with this bundle identifier is installed, if the desktop knows it.
    virtual std::optional<std::filesystem::path> applicationURL(const std::string& bundleIdentifier) const = 0;

    // The process's workspace. Tests may install another before its first use.
    static const Workspace& shared();
    static void install(std::unique_ptr<Workspace> workspace);
};

}  // namespace quorvel::platform
