#pragma once

#include <chrono>
#include <memory>

namespace quorvel {

// The one source of the current time. Components take a Clock so that tests can set the time.
class Clock {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;

    // The real clock, shared by every component that is not given another.
    static std::shared_ptr<const Clock> system();
};

// The time from `from` to `to`, in seconds.
inline double secondsBetween(Clock::TimePoint from, Clock::TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace quorvel
