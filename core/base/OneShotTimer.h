#pragma once

#include <chrono>
#include <functional>
#include <memory>

class QObject;

namespace quorvel {

// A single-shot timer. Components that debounce or wait take a factory of these, so that tests can
// fire the timers themselves instead of waiting for them.
class OneShotTimer {
public:
    virtual ~OneShotTimer() = default;
    // Starts the timer, or starts it again from now when it is running.
    virtual void start(std::chrono::milliseconds delay) = 0;
    virtual void stop() = 0;
};

// Makes a timer that calls `onTimeout` on the thread of `owner`; the timer must be destroyed on
// that thread too.
using TimerFactory = std::function<std::unique_ptr<OneShotTimer>(QObject* owner, std::function<void()> onTimeout)>;

// Real timers of the owner's event loop.
TimerFactory eventLoopTimers();

}  // namespace quorvel
