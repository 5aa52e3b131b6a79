#include "core/chat/CoreDataTime.h"

#include <cmath>
#include <cstdint>

namespace quorvel {

namespace {

using Clock = std::chrono::system_clock;

// 2001-01-01 00:00:00 UTC in seconds since the Unix epoch.
constexpr std::int64_t referenceDate = 978'307'200;

// Seconds either side of the reference date that every time point can represent with margin
// (nanoseconds in 64 bits reach about 292 years either side of 1970).
constexpr double representableSeconds = 8.0e9;

}  // namespace

double coreDataSeconds(Clock::time_point time) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    const std::int64_t wholeSeconds = nanos / 1'000'000'000;
    const std::int64_t remainder = nanos % 1'000'000'000;
    return static_cast<double>(wholeSeconds - referenceDate) + static_cast<double>(remainder) / 1e9;
}

Clock::time_point timeFromCoreDataSeconds(double seconds) {
    if (std::isnan(seconds)) seconds = 0;
    if (seconds > representableSeconds) seconds = representableSeconds;
    if (seconds < -representableSeconds) seconds = -representableSeconds;
    // Whole seconds and the fraction apart; the fraction to whole microseconds, which is all the
    // precision a double of today's dates carries.
    const double whole = std::floor(seconds);
    const auto wholeSeconds = std::chrono::seconds(static_cast<std::int64_t>(whole) + referenceDate);
    const auto fraction = std::chrono::microseconds(std::llround((seconds - whole) * 1e6));
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(wholeSeconds + fraction));
}

}  // namespace quorvel
