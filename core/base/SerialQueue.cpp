#include "core/base/SerialQueue.h"

namespace quorvel {

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void(std::stop_token)>> jobs;
    std::stop_source stop;
};

namespace {

// Jobs running on every queue's worker. Never destroyed, as workers may outlive everything else.
struct RunningJobs {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

RunningJobs& runningJobs() {
    static RunningJobs* const jobs = new RunningJobs;
    return *jobs;
}

class RunningJob {
public:
    RunningJob() {
        std::lock_guard guard(runningJobs().mutex);
        ++runningJobs().count;
    }
    ~RunningJob() {
        {
            std::lock_guard guard(runningJobs().mutex);
            --runningJobs().count;
        }
        runningJobs().changed.notify_all();
    }
};

}  // namespace

SerialQueue::SerialQueue() : state_(std::make_shared<State>()), worker_([state = state_] { work(state); }) {}

SerialQueue::~SerialQueue() {
    {
        // Without the mutex the worker could miss the wake-up between its test and its wait.
        std::lock_guard guard(state_->mutex);
        state_->stop.request_stop();
    }
    state_->wake.notify_one();
    // When a job destroys the queue, its thread cannot join itself; it runs on with its own share
    // of State.
    if (isCurrentThread()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

bool SerialQueue::isCurrentThread() const { return std::this_thread::get_id() == worker_.get_id(); }

void SerialQueue::enqueue(std::function<void(std::stop_token)> job) {
    {
        std::lock_guard guard(state_->mutex);
        state_->jobs.push_back(std::move(job));
    }
    state_->wake.notify_one();
}

void SerialQueue::work(const std::shared_ptr<State>& state) {
    for (;;) {
        std::function<void(std::stop_token)> job;
        {
            std::unique_lock guard(state->mutex);
            state->wake.wait(guard, [&] { return state->stop.stop_requested() || !state->jobs.empty(); });
            if (state->jobs.empty()) return;
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        const RunningJob running;
        job(state->stop.get_token());
        job = nullptr;  // what it holds goes while it still counts as running
    }
}

bool SerialQueue::waitUntilNoJobRuns(std::chrono::milliseconds timeout) {
    auto& jobs = runningJobs();
    std::unique_lock guard(jobs.mutex);
    return jobs.changed.wait_for(guard, timeout, [&] { return jobs.count == 0; });
}

}  // namespace quorvel
