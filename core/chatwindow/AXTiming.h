#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel {

// Process-wide statistics of accessibility calls, kept only when WA_PROFILE is set; a summary line
// is logged at most every 5 seconds while calls happen.
class AXTiming {
public:
    using Instant = std::chrono::steady_clock::time_point;
    struct Totals {
        std::int64_t count = 0;
        std::int64_t nanoseconds = 0;
    };

    static bool enabled();
    // The start time to pass to `record`; only worth taking when enabled.
    static Instant start() { return std::chrono::steady_clock::now(); }
    static void record(const std::string& label, Instant start);
    // Counts an event that is no call of its own, so that it adds nothing to the time blocked.
    static void count(const std::string& label);
    // What is gathered under `label` since the last summary line.
    static Totals totals(const std::string& label);
};

}  // namespace quorvel
