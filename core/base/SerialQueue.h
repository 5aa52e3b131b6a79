#pragma once

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace quorvel {

namespace serialQueue {

// Calls a job with the queue's stop token when it takes one.
template <class F>
decltype(auto) invoke(F& job, std::stop_token stop) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        return job(std::move(stop));
    } else {
        return job();
    }
}

template <class F>
using Result = decltype(invoke(std::declval<F&>(), std::stop_token{}));

}  // namespace serialQueue

// One worker thread that runs submitted jobs one after another, in submission order. Components
// whose operations must never overlap keep their state here; callers co_await the result and
// resume on their own thread. A job may take a std::stop_token: it is requested when the queue is
// destroyed, so long jobs can end early.
class SerialQueue {
public:
    SerialQueue();
    // Requests stop, lets the worker finish the jobs already submitted (each sees the stop), then
    // joins it; from a job of its own it lets the worker end by itself instead.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    template <class F>
    auto submit(F job) {
        using Result = serialQueue::Result<F>;
        auto promise = std::make_shared<QPromise<Result>>();
        auto future = promise->future();
        enqueue([promise, job = std::move(job)](std::stop_token stop) mutable {
            promise->start();
            try {
                if constexpr (std::is_void_v<Result>) {
                    serialQueue::invoke(job, stop);
                } else {
                    promise->addResult(serialQueue::invoke(job, stop));
                }
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
        return future;
    }

    // Awaits `job` on the worker; the awaiting coroutine resumes on its own thread's event loop.
    // g++ 12 destroys a lambda with captures twice when the lambda is a temporary inside a co_await
    // expression: name it first (`auto job = [...]{...}; co_await queue.run(std::move(job));`).
    template <class F>
    QCoro::Task<serialQueue::Result<F>> run(F job) {
        co_return co_await submit(std::move(job));
    }

    bool isCurrentThread() const;

    // Waits until no job of any queue runs, for at most `timeout`; true when none does. At exit a
    // job still running (a cancelled one inside a long step) would run under the static destructors.
    static bool waitUntilNoJobRuns(std::chrono::milliseconds timeout);

private:
    struct State;

    void enqueue(std::function<void(std::stop_token)> job);
    static void work(const std::shared_ptr<State>& state);

    // Shared with the worker, which may outlive the queue when the queue dies on the worker itself.
    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace quorvel
