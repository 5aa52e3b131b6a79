#include "engine/WorkerPool.h"

#include "engine/CpuBudget.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <immintrin.h>

namespace quorvel::engine {
namespace {

// Set while this thread runs a part: a parallel loop inside it runs in place.
thread_local bool insidePart = false;
// The parts this thread's loops may use (WorkerPool::Narrowed).
thread_local unsigned widthCap = UINT_MAX;

// The claims hold a job's parts in 16 bits.
constexpr unsigned maximumParts = 0xffff;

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

// Linux schedules threads one by one: SCHED_BATCH and nice 10 let any program at normal priority
// take the core first, while on an idle core the thread runs at full speed.
void lowerThisThreadsPriority() {
    const sched_param none{};
    sched_setscheduler(0, SCHED_BATCH, &none);
    setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), 10);
}

bool backgroundWanted() {
    const char* value = std::getenv(WorkerPool::priorityVariable);
    return value == nullptr || std::string_view(value) != "normal";
}

}  // namespace

// Never destroyed: at exit an engine thread may still be inside a loop, and a pool torn down under
// it would leave its parts unrun. The threads end with the process.
WorkerPool& WorkerPool::shared() {
    static WorkerPool* const pool = new WorkerPool(cpuBudget::engineThreads(), backgroundWanted());
    return *pool;
}

WorkerPool::WorkerPool(unsigned threads, bool background)
    : background_(background), workerCount_(std::max(1u, threads) - 1), workers_(new Worker[workerCount_]) {
    for (unsigned i = 1; i <= workerCount_; ++i) {
        workers_[i - 1].thread = std::thread([this, i, background] {
            if (background) lowerThisThreadsPriority();
            work(i);
        });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard caller(callers_);
        stopping_ = true;
        for (unsigned i = 0; i < workerCount_; ++i) {
            workers_[i].ticket.fetch_add(1, std::memory_order_release);
            workers_[i].ticket.notify_one();
        }
    }
    for (unsigned i = 0; i < workerCount_; ++i) workers_[i].thread.join();
}

void WorkerPool::runAtPoolPriority(const std::function<void()>& f) const {
    std::exception_ptr failure;
    std::thread([&] {
        if (background_) lowerThisThreadsPriority();
        try {
            f();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

unsigned WorkerPool::partsHere() const { return std::min(widthCap, parts()); }

WorkerPool::Narrowed::Narrowed(unsigned parts) : previous_(widthCap) { widthCap = std::max(1u, std::min(parts, previous_)); }

WorkerPool::Narrowed::~Narrowed() { widthCap = previous_; }

void WorkerPool::run(std::size_t n, std::size_t grain, Trampoline call, const void* context) {
    const std::size_t possible = grain > 0 ? n / grain : n;
    const unsigned parts = unsigned(std::clamp<std::size_t>(possible, 1, std::min(partsHere(), maximumParts)));
    if (parts == 1 || insidePart) {
        call(context, 0, 0, n);
        return;
    }
    // One parallel job at a time; a second caller waits for the pool.
    std::lock_guard caller(callers_);
    n_.store(n, std::memory_order_relaxed);
    call_.store(call, std::memory_order_relaxed);
    context_.store(context, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    const std::uint32_t generation = ++generation_;
    claims_.store(std::uint64_t(generation) << 32 | std::uint64_t(parts) << 16, std::memory_order_release);
    for (unsigned i = 1; i < parts; ++i) {
        workers_[i - 1].ticket.fetch_add(1, std::memory_order_release);
        workers_[i - 1].ticket.notify_one();
    }
    helpWith(generation, 0);
    spinUntil([&] { return done_.load(std::memory_order_acquire) == parts; });
    for (unsigned finished; (finished = done_.load(std::memory_order_acquire)) != parts;) done_.wait(finished, std::memory_order_acquire);
}

void WorkerPool::helpWith(std::uint32_t generation, unsigned thread) {
    for (;;) {
        std::uint64_t claims = claims_.load(std::memory_order_acquire);
        const unsigned parts = unsigned(claims >> 16) & 0xffff, part = unsigned(claims) & 0xffff;
        // A thread beyond a narrowed job's width stays out of it.
        if (std::uint32_t(claims >> 32) != generation || part >= parts || thread >= parts) return;
        // Read after the claims that announced the job, and still its own if the part is taken.
        const std::size_t n = n_.load(std::memory_order_relaxed);
        const Trampoline call = call_.load(std::memory_order_relaxed);
        const void* context = context_.load(std::memory_order_relaxed);
        if (!claims_.compare_exchange_strong(claims, claims + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) continue;
        {
            PartScope scope;
            call(context, thread, n * part / parts, n * (part + 1) / parts);
        }
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == parts) done_.notify_one();
    }
}

void WorkerPool::work(unsigned index) {
    std::atomic<std::uint32_t>& ticket = workers_[index - 1].ticket;
    std::uint32_t seen = 0;
    for (;;) {
        spinUntil([&] { return ticket.load(std::memory_order_acquire) != seen; });
        ticket.wait(seen, std::memory_order_acquire);
        seen = ticket.load(std::memory_order_acquire);
        if (stopping_.load(std::memory_order_relaxed)) return;
        helpWith(std::uint32_t(claims_.load(std::memory_order_acquire) >> 32), index);
    }
}

}  // namespace quorvel::engine
