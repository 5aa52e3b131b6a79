#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

enum class LaunchMode { diagnose, parseTest, bench, help, version, application };

// Chooses what the process does from its full argument list (program path included): the first
// flag present in the order diagnose, parse test, benchmark, help, version, or else the
// application. Flags match whole arguments exactly, wherever they stand.
LaunchMode launchMode(const std::vector<std::string_view>& arguments);

// What --help and --version print.
std::string usageText();
std::string versionLine();

}  // namespace quorvel
