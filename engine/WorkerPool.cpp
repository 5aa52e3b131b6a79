#include "engine/WorkerPool.h"

#include <algorithm>
#include <chrono>

#include <immintrin.h>

namespace quorvel::engine {
namespace {

// Set while this thread runs a part: a parallel loop inside it runs in place.
thread_local bool insidePart = false;

// A decoder step hands out dozens of parts a few microseconds apart; waking a sleeping thread for
// each costs more than the parts. Waiters first spin this long.
constexpr auto spinTime = std::chrono::microseconds(100);

template <class Done>
void spinUntil(const Done& done) {
    const auto until = std::chrono::steady_clock::now() + spinTime;
    while (!done()) {
        for (int i = 0; i < 32; ++i) _mm_pause();
        if (std::chrono::steady_clock::now() > until) return;
    }
}

class PartScope {
public:
    PartScope() { insidePart = true; }
    ~PartScope() { insidePart = false; }
};

}  // namespace

// Never destroyed: at exit an engine thread may still be inside a loop, and a pool torn down under
// it would leave its parts unrun. The threads end with the process.
WorkerPool& WorkerPool::shared() {
    static WorkerPool* const pool = new WorkerPool(std::max(1u, std::thread::hardware_concurrency()));
    return *pool;
}

WorkerPool::WorkerPool(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) threads_.emplace_back([this, i] { work(i); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::run(std::size_t n, std::size_t grain, Trampoline call, const void* context) {
    const std::size_t possible = grain > 0 ? n / grain : n;
    const unsigned parts = unsigned(std::clamp<std::size_t>(possible, 1, threads_.size() + 1));
    if (parts == 1 || insidePart) {
        call(context, 0, 0, n);
        return;
    }
    // One parallel job at a time; a second caller waits for the pool.
    std::lock_guard caller(callers_);
    {
        std::lock_guard guard(lock_);
        n_ = n;
        parts_ = parts;
        call_ = call;
        context_ = context;
        pending_ = parts - 1;
        ++generation_;
    }
    wake_.notify_all();
    {
        PartScope scope;
        call(context, 0, 0, n / parts);
    }
    spinUntil([this] { return pending_.load(std::memory_order_acquire) == 0; });
    std::unique_lock guard(lock_);
    finished_.wait(guard, [this] { return pending_ == 0; });
}

void WorkerPool::work(unsigned index) {
    std::uint64_t seen = 0;
    for (;;) {
        spinUntil([&] { return generation_.load(std::memory_order_acquire) != seen; });
        std::unique_lock guard(lock_);
        wake_.wait(guard, [&] { return stopping_ || generation_ != seen; });
        // A job handed out before the stop still gets its part, or its caller would wait forever.
        if (generation_ == seen) return;
        seen = generation_;
        if (index >= parts_) continue;
        const std::size_t begin = n_ * index / parts_, end = n_ * (index + 1) / parts_;
        const Trampoline call = call_;
        const void* context = context_;
        guard.unlock();
        {
            PartScope scope;
            call(context, index, begin, end);
        }
        guard.lock();
        if (--pending_ == 0) finished_.notify_one();
    }
}

}  // namespace quorvel::engine
