/*
 * Supplies the real system time through one stateless clock, created on first use and shared by
 * later callers.
 */
#include "core/base/Clock.h"

namespace quorvel {

namespace {

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> Clock::system() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace quorvel
