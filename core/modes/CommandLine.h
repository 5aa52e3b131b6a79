#pragma once

#include <string_view>
#include <vector>

namespace quorvel {

enum class LaunchMode { diagnose, parseTest, bench, application };

// Chooses what the process does from its full argument list (program path included): the first
// mode flag present in the order diagnose, parse test, benchmark, or else the application. Flags
// match whole arguments exactly, wherever they stand.
LaunchMode launchMode(const std::vector<std::string_view>& arguments);

}  // namespace quorvel
