#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::engine {

// Threads for the element-wise work between matrix products (softmax, GELU), one per core with
// the caller taking the first share. The products themselves run on OpenBLAS's own threads, which
// are idle while this work runs.
class WorkerPool {
public:
    static WorkerPool& shared();

    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Calls f(begin, end) on contiguous parts of [0, n), in parallel when each part gets at least
    // `grain` items; returns once every part is done. Allocates nothing.
    template <class F>
    void parallelFor(std::size_t n, std::size_t grain, const F& f) {
        run(n, grain, [](const void* context, std::size_t b, std::size_t e) { (*static_cast<const F*>(context))(b, e); }, &f);
    }

private:
    using Trampoline = void (*)(const void*, std::size_t, std::size_t);
    void run(std::size_t n, std::size_t grain, Trampoline call, const void* context);
    void work(unsigned index);

    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::mutex callers_;
    std::condition_variable wake_, finished_;
    std::uint64_t generation_ = 0;
    unsigned pending_ = 0;
    unsigned parts_ = 0;
    std::size_t n_ = 0;
    Trampoline call_ = nullptr;
    const void* context_ = nullptr;
    bool stopping_ = false;
};

}  // namespace quorvel::engine
