/*
 * Searches the whole argument list for one flag at a time, so the table's order decides and not
 * the order typed: "--bench --diagnose" starts diagnose.
 */
#include "core/modes/CommandLine.h"

#include <algorithm>
#include <utility>

namespace quorvel {

LaunchMode launchMode(const std::vector<std::string_view>& arguments) {
    static constexpr std::pair<std::string_view, LaunchMode> modes[] = {
        {"--diagnose", LaunchMode::diagnose},
        {"--parsetest", LaunchMode::parseTest},
        {"--bench", LaunchMode::bench},
    };
    for (const auto& [flag, mode] : modes) {
        if (std::find(arguments.begin(), arguments.end(), flag) != arguments.end()) return mode;
    }
    return LaunchMode::application;
}

}  // namespace quorvel
