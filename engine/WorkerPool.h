#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::engine {

// The engine's threads, one per core with the caller taking the first share: products and
// element-wise work alike. BLAS runs single-threaded inside the parts, so no second set of threads
// spins while this one works.
class WorkerPool {
public:
    static WorkerPool& shared();

    explicit WorkerPool(unsigned threads);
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

    unsigned parts() const { return unsigned(threads_.size()) + 1; }

private:
    using Trampoline = void (*)(const void*, unsigned, std::size_t, std::size_t);
    void run(std::size_t n, std::size_t grain, Trampoline call, const void* context);
    void work(unsigned index);

    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::mutex callers_;
    std::condition_variable wake_, finished_;
    // Written under lock_, read without it while spinning.
    std::atomic<std::uint64_t> generation_ = 0;
    std::atomic<unsigned> pending_ = 0;
    unsigned parts_ = 0;
    std::size_t n_ = 0;
    Trampoline call_ = nullptr;
    const void* context_ = nullptr;
    bool stopping_ = false;
};

}  // namespace quorvel::engine
