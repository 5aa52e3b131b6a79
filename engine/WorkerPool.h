#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvel::engine {

// The engine's threads, one per usable core with the caller taking the first share: products and
// element-wise work alike. BLAS runs single-threaded inside the parts, so no second set of threads
// spins while this one works.
class WorkerPool {
public:
    // Started on first use with cpuBudget::engineThreads() threads in all, the pool's own at
    // background priority unless QUORVEL_ENGINE_PRIORITY=normal.
    static WorkerPool& shared();

    // The environment variable that keeps the pool's threads at the priority of the program.
    static constexpr const char* priorityVariable = "QUORVEL_ENGINE_PRIORITY";

    // `threads` in all, counting the caller; with `background`, the pool's own run below the
    // priority of the user's programs.
    explicit WorkerPool(unsigned threads, bool background = false);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Calls f(begin, end) on contiguous parts of [0, n), in parallel when each part gets at least
    // `grain` items; returns once every part is done. Allocates nothing. Called from inside a part,
    // it runs the whole range there.
    template <class F>
    void parallelFor(std::size_t n, std::size_t grain, const F& f) {
        forEachPart(n, grain, [&f](unsigned, std::size_t b, std::size_t e) { f(b, e); });
    }

    // The same, calling f(part, begin, end) with the part's index below parts(), for scratch
    // memory of its own; not to be called from inside a part, whose whole range would run as part 0.
    template <class F>
    void forEachPart(std::size_t n, std::size_t grain, const F& f) {
        run(n, grain, [](const void* context, unsigned part, std::size_t b, std::size_t e) { (*static_cast<const F*>(context))(part, b, e); },
            &f);
    }

    unsigned parts() const { return workerCount_ + 1; }

    // Runs f() on a thread of its own at the priority of the pool's threads and returns once it
    // has; an exception from f is rethrown here. The caller's own share of each loop then does not
    // run at the caller's priority either.
    void runAtPoolPriority(const std::function<void()>& f) const;
    // The parts this thread's loops use now: parts() unless Narrowed.
    unsigned partsHere() const;

    // While it lives, this thread's loops use at most `parts` parts: a product too small to gain
    // from every core runs on fewer, and the rest stay asleep.
    class Narrowed {
    public:
        explicit Narrowed(unsigned parts);
        ~Narrowed();
        Narrowed(const Narrowed&) = delete;
        Narrowed& operator=(const Narrowed&) = delete;

    private:
        unsigned previous_;
    };

private:
    using Trampoline = void (*)(const void*, unsigned, std::size_t, std::size_t);
    void run(std::size_t n, std::size_t grain, Trampoline call, const void* context);
    void work(unsigned index);

    // Each worker waits on a ticket of its own, so a job wakes only the workers it uses.
    struct alignas(64) Worker {
        std::atomic<std::uint32_t> ticket = 0;
        std::thread thread;
    };
    // Takes and runs the current job's parts until none is left; false once job `generation` has
    // none left (or has been replaced).
    void helpWith(std::uint32_t generation, unsigned thread);

    const bool background_;
    const unsigned workerCount_;
    const std::unique_ptr<Worker[]> workers_;
    std::mutex callers_;
    // The job, written by its caller before `claims_` announces it: the job's number, its parts
    // and the next part to take, 32, 16 and 16 bits. A part is taken by raising the last while
    // the rest still name the job, so a thread that wakes late takes nothing from a job that has
    // ended, and a part whose thread was never scheduled is taken by another, the caller
    // included: a loop never waits for a thread that has not started.
    std::uint32_t generation_ = 0;
    std::atomic<std::size_t> n_ = 0;
    std::atomic<Trampoline> call_ = nullptr;
    std::atomic<const void*> context_ = nullptr;
    std::atomic<bool> stopping_ = false;
    alignas(64) std::atomic<std::uint64_t> claims_ = 0;
    alignas(64) std::atomic<unsigned> done_ = 0;
};

}  // namespace quorvel::engine
