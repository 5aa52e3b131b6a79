#include "core/base/OneShotTimer.h"

#include <QObject>
#include <QTimer>

namespace quorvel {

namespace {

class EventLoopTimer final : public OneShotTimer {
public:
    EventLoopTimer(QObject* owner, std::function<void()> onTimeout) : timer_(new QTimer(owner)) {
        timer_->setSingleShot(true);
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(onTimeout));
    }
    ~EventLoopTimer() override { delete timer_; }

    void start(std::chrono::milliseconds delay) override { timer_->start(delay); }
    void stop() override { timer_->stop(); }

private:
    QTimer* timer_;  // a child of the owner, so that it moves to the owner's thread with it
};

}  // namespace

TimerFactory eventLoopTimers() {
    return [](QObject* owner, std::function<void()> onTimeout) -> std::unique_ptr<OneShotTimer> {
        return std::make_unique<EventLoopTimer>(owner, std::move(onTimeout));
    };
}

}  // namespace quorvel
