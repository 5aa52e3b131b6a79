#pragma once

#include <chrono>
#include <ctime>

namespace quorvel::test {

// 10 August of the latest year in which it has passed, at `hour`:`minute` UTC (minutes past 59 run
// on into the next hours): a fixed day and time of notes that is never in the future.
inline std::chrono::system_clock::time_point tenthOfAugust(int hour, int minute) {
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    gmtime_r(&now, &today);
    std::tm date{};
    date.tm_year = today.tm_year - (today.tm_mon < 7 || (today.tm_mon == 7 && today.tm_mday <= 10) ? 1 : 0);
    date.tm_mon = 7;
    date.tm_mday = 10;
    return std::chrono::system_clock::from_time_t(timegm(&date)) + std::chrono::hours(hour) + std::chrono::minutes(minute);
}

}  // namespace quorvel::test
