#include "core/overlay/FrameScheduler.h"

#include <chrono>

namespace quorvel {

namespace {

using namespace std::chrono_literals;

// X11 has no display link: a precise timer at the display's 60 Hz stands in for one.
constexpr auto frameInterval = 16ms;
// After a click or a key WhatsApp may still be opening a chat: one check once it usually has, one
// for a slow machine.
constexpr auto firstSettleDelay = 250ms;
constexpr auto secondSettleDelay = 750ms;

}  // namespace

FrameScheduler::FrameScheduler(const TimerFactory& timers, Callbacks callbacks) {
    frameTimer_.setTimerType(Qt::PreciseTimer);
    frameTimer_.setInterval(frameInterval);
    connect(&frameTimer_, &QTimer::timeout, this, callbacks.frame);
    idleTimer_.setTimerType(Qt::CoarseTimer);
    connect(&idleTimer_, &QTimer::timeout, this, callbacks.frame);
    pass_.setSingleShot(true);
    pass_.setInterval(0);
    connect(&pass_, &QTimer::timeout, this, callbacks.pass);
    firstSettleCheck_ = timers(this, callbacks.settle);
    secondSettleCheck_ = timers(this, callbacks.settle);
}

void FrameScheduler::setMoving(bool moving) {
    if (moving && !frameTimer_.isActive()) frameTimer_.start();
    if (!moving && frameTimer_.isActive()) frameTimer_.stop();
}

void FrameScheduler::setIdle(bool watching, bool front) {
    const int interval = watching ? (front ? idleSecondsInFront_ : idleSecondsBehind_) : 0;
    if (interval == idleInterval_) return;
    idleTimer_.stop();
    idleInterval_ = interval;
    if (interval > 0) idleTimer_.start(std::chrono::seconds(interval));
}

void FrameScheduler::scheduleSettleChecks() {
    cancelSettleChecks();
    firstSettleCheck_->start(firstSettleDelay);
    secondSettleCheck_->start(secondSettleDelay);
}

void FrameScheduler::cancelSettleChecks() {
    firstSettleCheck_->stop();
    secondSettleCheck_->stop();
}

void FrameScheduler::stop() {
    frameTimer_.stop();
    pass_.stop();
    setIdle(false, false);
    cancelSettleChecks();
}

}  // namespace quorvel
