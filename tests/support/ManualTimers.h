#pragma once

#include "core/base/OneShotTimer.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvel::test {

// Timers that never fire by themselves: the test fires them, by the delay they were started with,
// once it has seen what it waited for. No test then depends on how busy the machine is.
class ManualTimers {
public:
    TimerFactory factory() {
        return [state = state_](QObject* owner, std::function<void()> onTimeout) -> std::unique_ptr<OneShotTimer> {
            auto entry = std::make_shared<Entry>(Entry{owner, std::move(onTimeout), std::nullopt});
            std::lock_guard guard(state->lock);
            state->entries.push_back(entry);
            return std::make_unique<Timer>(state, entry);
        };
    }

    bool running(std::chrono::milliseconds delay) const {
        std::lock_guard guard(state_->lock);
        for (const auto& entry : state_->entries) {
            if (entry->runningWith == delay) return true;
        }
        return false;
    }

    // Fires every running timer started with `delay`, each on its owner's thread, and waits for
    // them; returns how many fired.
    int fire(std::chrono::milliseconds delay) {
        std::vector<std::shared_ptr<Entry>> due;
        {
            std::lock_guard guard(state_->lock);
            for (const auto& entry : state_->entries) {
                if (entry->runningWith != delay) continue;
                entry->runningWith.reset();
                due.push_back(entry);
            }
        }
        for (const auto& entry : due) {
            if (!entry->owner) continue;
            const bool here = entry->owner->thread() == QThread::currentThread();
            QMetaObject::invokeMethod(entry->owner, entry->onTimeout, here ? Qt::DirectConnection : Qt::BlockingQueuedConnection);
        }
        return static_cast<int>(due.size());
    }

private:
    struct Entry {
        QPointer<QObject> owner;
        std::function<void()> onTimeout;
        std::optional<std::chrono::milliseconds> runningWith;
    };
    struct State {
        mutable std::mutex lock;
        std::vector<std::shared_ptr<Entry>> entries;
    };

    class Timer final : public OneShotTimer {
    public:
        Timer(std::shared_ptr<State> state, std::shared_ptr<Entry> entry) : state_(std::move(state)), entry_(std::move(entry)) {}
        ~Timer() override {
            std::lock_guard guard(state_->lock);
            std::erase(state_->entries, entry_);
        }
        void start(std::chrono::milliseconds delay) override {
            std::lock_guard guard(state_->lock);
            entry_->runningWith = delay;
        }
        void stop() override {
            std::lock_guard guard(state_->lock);
            entry_->runningWith.reset();
        }

    private:
        std::shared_ptr<State> state_;
        std::shared_ptr<Entry> entry_;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quorvel::test
