#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::platform {

// The keys of a desktop entry's [Desktop Entry] group that tell which program it runs.
struct DesktopEntry {
    std::string exec;
    bool hidden = false;  // a deleted entry: it hides entries of the same id in later folders

    static std::optional<DesktopEntry> read(const std::filesystem::path& file);

    // The program Exec runs: its first word, unquoted, looked up in PATH when it is a bare name.
    std::optional<std::filesystem::path> program() const;
};

}  // namespace quorvel::platform
