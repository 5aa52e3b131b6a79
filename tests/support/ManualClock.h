#pragma once

#include "core/base/Clock.h"

#include <chrono>

namespace quorvel::test {

// Time moves only when the test says so.
class ManualClock final : public Clock {
public:
    TimePoint now() const override { return now_; }
    void advance(std::chrono::duration<double> by) { now_ += std::chrono::round<TimePoint::duration>(by); }

private:
    TimePoint now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

}  // namespace quorvel::test
