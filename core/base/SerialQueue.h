#pragma once

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace quorvel {

// One worker thread that runs submitted jobs one after another, in submission order. Components
// whose operations must never overlap keep their state here; callers co_await the result and
// resume on their own thread.
class SerialQueue {
public:
    SerialQueue();
    // Runs the jobs already submitted, then joins the worker.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    template <class F>
    QFuture<std::invoke_result_t<F>> submit(F job) {
        using Result = std::invoke_result_t<F>;
        auto promise = std::make_shared<QPromise<Result>>();
        auto future = promise->future();
        enqueue([promise, job = std::move(job)]() mutable {
            promise->start();
            try {
                if constexpr (std::is_void_v<Result>) {
                    job();
                } else {
                    promise->addResult(job());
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
    QCoro::Task<std::invoke_result_t<F>> run(F job) {
        co_return co_await submit(std::move(job));
    }

    bool isCurrentThread() const;

private:
    void enqueue(std::function<void()> job);
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace quorvel
