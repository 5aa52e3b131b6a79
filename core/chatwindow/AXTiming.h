#pragma once

#include <chrono>
#include <string>

namespace quorvel {

// Process-wide statistics of accessibility calls, kept only when WA_PROFILE is set; a summary line
// is logged at most every 5 seconds while calls happen.
class AXTiming {
public:
    using Instant = std::chrono::steady_clock::time_point;

    static bool enabled();
    // The start time to pass to `record`; only worth taking when enabled.
    static Instant start() { return std::chrono::steady_clock::now(); }
    static void record(const std::string& label, Instant start);
};

}  // namespace quorvel
