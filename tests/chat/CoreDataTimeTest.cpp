/*
 * Converts between clock times and seconds counted from the reference date, in both directions,
 * including fractions, times before that date and numbers no clock can hold.
 */
#include "core/chat/CoreDataTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(CoreDataTimeTest, ConvertsAroundTheReferenceDateAndClampsDamagedValues) {
    using std::chrono::system_clock;
    const auto reference = system_clock::time_point(std::chrono::seconds(978'307'200));
    EXPECT_EQ(coreDataSeconds(reference), 0.0);
    EXPECT_EQ(coreDataSeconds(reference + 90s + 500ms), 90.5);
    EXPECT_EQ(coreDataSeconds(reference - 1500ms), -1.5);
    EXPECT_EQ(timeFromCoreDataSeconds(-1.5), reference - 1500ms);
    // 2026-12-01 12:00:00 UTC.
    const auto today = reference + std::chrono::seconds(817'819'200);
    // Near 817,819,200 a double is exact to about 0.1 microseconds, so getting 123 ms back exactly
    // needs rounding.
    EXPECT_EQ(timeFromCoreDataSeconds(coreDataSeconds(today + 123ms)), today + 123ms);
    // Values out of range keep their side of the reference; NaN has none and becomes the reference
    // itself.
    EXPECT_LT(timeFromCoreDataSeconds(-1e300), reference);
    EXPECT_GT(timeFromCoreDataSeconds(1e300), reference);
    EXPECT_GT(timeFromCoreDataSeconds(std::numeric_limits<double>::infinity()), reference);
    EXPECT_EQ(timeFromCoreDataSeconds(std::numeric_limits<double>::quiet_NaN()), reference);
}

}  // namespace
}  // namespace quorvel
