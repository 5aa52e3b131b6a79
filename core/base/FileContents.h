#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel {

// The whole file as bytes, or nothing when it cannot be read.
std::optional<std::string> readFileContents(const std::filesystem::path& path);

}  // namespace quorvel
