#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel {

// An installed copy of the program: a folder whose name ends in ".app" holding the executable in
// Contents/MacOS and its metadata in Contents/Info.ini.
struct Bundle {
    std::filesystem::path path;
    std::filesystem::path executable;
    std::string identifier;
    std::string shortVersion;
    std::string buildNumber;
};

// The bundle the running executable belongs to, looked up once per process; absent for a bare
// executable in a build folder.
const std::optional<Bundle>& mainBundle();

// The bundle that holds `executable`, if it sits at <name>.app/Contents/MacOS/<file> next to a
// readable Contents/Info.ini.
std::optional<Bundle> bundleContaining(const std::filesystem::path& executable);

}  // namespace quorvel
