/*
 * Exercises the handover of work between threads: SerialQueue runs jobs one at a time on a worker,
 * postToMain brings work back to the main thread, and weakCallback drops calls whose owner has
 * died. The tests pin down order, results, exceptions, cancellation and what happens to jobs when
 * their queue is destroyed. Those that await or post need a QCoreApplication on the test's thread,
 * because continuations and posted jobs arrive through its event loop.
 */
#include "core/base/MainThread.h"
#include "core/base/Outcome.h"
#include "core/base/SerialQueue.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueueTest, AwaitingCoroutineResumesOnTheMainThread) {
    SerialQueue queue;
    auto task = [&]() -> QCoro::Task<std::pair<bool, bool>> {
        // Runs on the worker, while the thread check in the line below runs after the coroutine
        // has resumed.
        const bool jobOnWorker = co_await queue.run([&] { return queue.isCurrentThread(); });
        co_return std::pair{jobOnWorker, QThread::currentThread() == QCoreApplication::instance()->thread()};
    };
    // waitFor spins an event loop until the task ends; simply blocking this thread would keep the
    // resumption from being delivered.
    const auto [jobOnWorker, resumedOnMain] = QCoro::waitFor(task());
    EXPECT_TRUE(jobOnWorker);
    EXPECT_TRUE(resumedOnMain);
}

TEST(SerialQueueTest, JobsNeverOverlapAndRunInSubmissionOrder) {
    SerialQueue queue;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    // A plain vector is enough: jobs append to it one at a time, and the test reads it after all
    // their futures have finished.
    std::vector<int> order;
    std::vector<QFuture<void>> futures;
    for (int i = 0; i < 50; ++i) {
        futures.push_back(queue.submit([&, i] {
            // The job counts itself in before the maximum is taken, so two overlapping jobs would
            // leave a 2 here.
            maxRunning = std::max(maxRunning.load(), ++running);
            std::this_thread::sleep_for(200us);
            order.push_back(i);
            --running;
        }));
    }
    // Callers on other threads are serialised with the rest.
    std::thread other([&] {
        // Waiting for each job before submitting the next spreads this thread's work out in time.
        // These jobs leave order alone, so its expected size stays 50.
        for (int i = 0; i < 50; ++i) queue.submit([&] {
            maxRunning = std::max(maxRunning.load(), ++running);
            --running;
        }).waitForFinished();
    });
    for (auto& f : futures) f.waitForFinished();
    other.join();
    EXPECT_EQ(maxRunning.load(), 1);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueueTest, ExceptionInAJobReachesTheAwaitingCaller) {
    SerialQueue queue;
    auto task = [&]() -> QCoro::Task<bool> {
        try {
            // The exception has to keep its type on the way from the worker to the coroutine, as
            // the catch names std::runtime_error and nothing wider.
            co_await queue.run([]() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    };
    EXPECT_TRUE(QCoro::waitFor(task()));
}

// A long job that polls its stop token, as the transcriber's load does.
Outcome<int> countUntilStopped(std::stop_token stop, std::atomic<bool>& started) {
    // Set before the loop, so a caller that sees it knows the job is already running when it asks
    // for the stop.
    started = true;
    // At 1 ms a round this gives up after some 100 seconds with an Error, so a lost stop request
    // fails the test and does not hang it.
    for (int i = 0; i < 100000; ++i) {
        if (stop.stop_requested()) return Cancelled{};
        std::this_thread::sleep_for(1ms);
    }
    return Error{"test", 1, "was never cancelled"};
}

TEST(SerialQueueTest, CancellationIsReportedAsCancellationNotFailure) {
    SerialQueue queue;
    std::stop_source stop;
    std::atomic<bool> started{false};
    QTimer canceller;
    canceller.setInterval(5);
    // The timer fires in the event loop that waitFor runs. It may tick several times after the job
    // has started; repeated stop requests have no further effect.
    QObject::connect(&canceller, &QTimer::timeout, [&] {
        if (started) stop.request_stop();
    });
    canceller.start();
    auto task = [&]() -> QCoro::Task<std::pair<bool, bool>> {
        // The token comes from the test's own source, so the cancellation is the caller's and not
        // the queue's shutdown.
        auto job = [&, token = stop.get_token()] { return countUntilStopped(token, started); };
        const auto outcome = co_await queue.run(std::move(job));
        co_return std::pair{outcome.isCancelled(), outcome.isError()};
    };
    const auto [cancelled, failed] = QCoro::waitFor(task());
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(failed);
}

TEST(SerialQueueTest, DestructionStopsTheRunningJobAndStillAnswersQueuedOnes) {
    std::atomic<bool> started{false};
    // Declared outside the block so that the futures outlive the queue and can be examined after
    // its destructor.
    QFuture<Outcome<int>> running;
    QFuture<bool> queued;
    {
        SerialQueue queue;
        running = queue.submit([&](std::stop_token stop) { return countUntilStopped(stop, started); });
        // Cannot start while the first job polls, and that one ends when the destructor requests
        // the stop; so this job runs late enough to see the request and returns true.
        queued = queue.submit([](std::stop_token stop) { return stop.stop_requested(); });
        while (!started) std::this_thread::sleep_for(1ms);
    }
    // Checked without waiting: both answers must be there by the time the destructor has returned.
    ASSERT_TRUE(running.isFinished());
    EXPECT_TRUE(running.result().isCancelled());
    ASSERT_TRUE(queued.isFinished());
    EXPECT_TRUE(queued.result());
}

TEST(SerialQueueTest, AQueueReleasedByItsOwnJobEndsItsWorker) {
    auto queue = std::make_shared<SerialQueue>();
    std::promise<void> ownerGone;
    std::promise<void> released;
    // share() turns the move-only future into a copyable one, and mutable lets the job reset its
    // own reference.
    queue->submit([&, owner = queue, gone = ownerGone.get_future().share()]() mutable {
        gone.wait();
        owner.reset();  // the last reference: the queue dies on its own worker
        released.set_value();
    });
    // The job is still held at gone.wait(), so its copy becomes the last reference before it is
    // let go.
    queue.reset();
    ownerGone.set_value();
    // The time limit turns a worker that deadlocks on joining itself into a failure.
    EXPECT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
}

// A queue whose owner leaked (a coroutine never resumed at quit) still has its job waited for.
TEST(SerialQueueTest, WaitingForRunningJobsSeesAJobOfAnyQueueUntilItEnds) {
    auto* leaked = new SerialQueue;
    std::promise<void> release;
    std::atomic<bool> started{false};
    leaked->submit([&started, done = release.get_future().share()] {
        started = true;
        done.wait();
    });
    while (!started) std::this_thread::sleep_for(1ms);
    // The job is blocked on release, so these 20 ms have to run out.
    EXPECT_FALSE(SerialQueue::waitUntilNoJobRuns(20ms));
    release.set_value();
    EXPECT_TRUE(SerialQueue::waitUntilNoJobRuns(10s));
    delete leaked;
}

TEST(MainThreadTest, PostedJobsRunOnTheMainThreadInOrder) {
    std::vector<int> order;
    std::atomic<bool> offMain{false};
    std::thread poster([&] {
        for (int i = 0; i < 20; ++i) postToMain([&order, &offMain, i] {
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) offMain = true;
            order.push_back(i);
        });
    });
    // All 20 jobs are queued before the events are processed, so nothing has to be polled for.
    poster.join();
    QCoreApplication::processEvents();
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(offMain);
}

TEST(WeakCallbackTest, CallbackOfAGoneOwnerDoesNothing) {
    int calls = 0;
    auto* owner = new QObject;
    auto onQObject = weakCallback(owner, [&](int n) { calls += n; });
    onQObject(1);
    delete owner;
    // Adding 10 would make the sum 11, so a total of 1 shows that this call was dropped.
    onQObject(10);
    EXPECT_EQ(calls, 1);

    struct Service {
        int refreshes = 0;
    };
    auto service = std::make_shared<Service>();
    // For a shared_ptr owner the callback receives the object itself as its first argument.
    auto onShared = weakCallback(service, [&](Service& s) { ++s.refreshes; ++calls; });
    onShared();
    EXPECT_EQ(service->refreshes, 1);
    // Ends the Service provided the callback holds no strong reference; if it did, the next call
    // would raise calls to 3.
    service.reset();
    onShared();
    EXPECT_EQ(calls, 2);
}

TEST(WeakCallbackTest, QueuedCallbackWhoseOwnerDiesBeforeItRunsDoesNothing) {
    bool ran = false;
    auto* owner = new QObject;
    // The owner dies between posting and running, so its life has to be checked when the job runs,
    // not when it is posted.
    postToMain(weakCallback(owner, [&] { ran = true; }));
    delete owner;
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvel
