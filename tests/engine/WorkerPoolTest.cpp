#include "engine/WorkerPool.h"

#include "engine/CpuBudget.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <cstdlib>
#include <thread>
#include <vector>

namespace quorvel::engine {
namespace {

using namespace std::chrono_literals;

// In a child: an engine thread runs parallel loops without pause while the main thread leaves
// through exit(), as a quit during a transcription does. Returns whether the child ended by itself
// within `bound` with status 0.
bool exitDuringLoopsEnds(std::chrono::seconds bound) {
    const pid_t child = fork();
    if (child == 0) {
        std::atomic<bool> looping = false;
        std::thread([&looping] {
            std::vector<float> values(4096);
            for (;;) {
                WorkerPool::shared().parallelFor(values.size(), 64, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t i = begin; i < end; ++i) values[i] += 1.0f;
                });
                looping = true;
            }
        }).detach();
        while (!looping) std::this_thread::yield();
        std::exit(0);
    }
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(5ms);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return false;
}

// The shared pool is created only in the children: its threads would not survive a fork.
TEST(WorkerPoolTest, ExitWhileAnotherThreadRunsParallelLoopsEndsTheProcess) {
    for (int run = 0; run < 50; ++run) ASSERT_TRUE(exitDuringLoopsEnds(20s)) << "run " << run << " did not end cleanly";
}

// Runs `check` in a child (the shared pool exists only there) and returns its exit status.
template <class Check>
int inChild(const Check& check) {
    const pid_t child = fork();
    if (child == 0) std::_Exit(check());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The shared pool has as many threads as the CPUs the process may run on, capped by the
// environment, not one per core of the machine.
TEST(WorkerPoolTest, TheSharedPoolFollowsTheAffinityMaskAndTheCap) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    if (CPU_COUNT(&all) < 3) GTEST_SKIP() << "needs three CPUs";
    const auto firstTwo = [&all] {
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
            if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two), ++kept;
        }
        return two;
    };
    EXPECT_EQ(inChild([&] {
                  const cpu_set_t two = firstTwo();
                  sched_setaffinity(0, sizeof(two), &two);
                  unsetenv(cpuBudget::threadsVariable);
                  return int(WorkerPool::shared().parts());
              }),
              2);
    EXPECT_EQ(inChild([] {
                  setenv(cpuBudget::threadsVariable, "1", 1);
                  return int(WorkerPool::shared().parts());
              }),
              1);
}

TEST(WorkerPoolTest, CoresFromTheAffinityTheQuotaAndTheCap) {
    struct Case {
        const char* quota;
        unsigned affinity;
        const char* cap;
        unsigned cores;
    };
    const Case cases[] = {
        {"max 100000", 15, nullptr, 15},     // no quota
        {"150000 100000", 15, nullptr, 2},   // 1.5 cores' time: two threads
        {"400000 100000", 15, nullptr, 4},   //
        {"400000 100000", 3, nullptr, 3},    // the mask is tighter
        {"-1 100000", 8, nullptr, 8},        // cgroup v1's "no quota"
        {"50000 100000", 8, nullptr, 1},     // half a core: still one
        {"", 8, "4", 4},                     // no cgroup file; the cap
        {"max 100000", 8, "32", 8},          // a cap above the cores
        {"max 100000", 8, "0", 8},           // caps that are no number ≥ 1 are ignored
        {"max 100000", 8, "four", 8},        //
        {"max 100000", 0, nullptr, 1},       // never none
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cpuBudget::usableCores(c.affinity, cpuBudget::quotaCores(c.quota), cpuBudget::parseCap(c.cap)), c.cores)
            << c.quota << " / " << c.affinity << " / " << (c.cap ? c.cap : "no cap");
    }
}

// Every index of every loop runs once, on a part index below the width the loop may use, however
// the widths and lengths vary from loop to loop.
TEST(WorkerPoolTest, EachIndexRunsOnceWithinTheNarrowedWidth) {
    WorkerPool pool(6);
    for (int round = 0; round < 2000; ++round) {
        const unsigned width = 1 + unsigned(round % 7);
        const std::size_t n = 1 + std::size_t(round * 37 % 300);
        const WorkerPool::Narrowed narrowed(width);
        std::vector<std::atomic<int>> runs(n);
        std::atomic<unsigned> widest = 0;
        pool.forEachPart(n, 1, [&](unsigned part, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) runs[i].fetch_add(1);
            for (unsigned seen = widest; part + 1 > seen && !widest.compare_exchange_weak(seen, part + 1);) {
            }
        });
        ASSERT_TRUE(std::all_of(runs.begin(), runs.end(), [](const std::atomic<int>& r) { return r == 1; })) << "round " << round;
        ASSERT_LE(widest, std::min(width, pool.parts())) << "round " << round;
    }
}

struct Priority {
    int nice = 0;
    int policy = 0;
    bool operator==(const Priority&) const = default;
};

Priority thisThreadsPriority() { return {getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid))), sched_getscheduler(0)}; }

// A background pool's threads, and the thread it runs a transcription on, yield to the user's
// programs; a pool at normal priority leaves them as the program runs.
TEST(WorkerPoolTest, ABackgroundPoolRunsBelowThePriorityOfTheProgram) {
    const Priority program = thisThreadsPriority();
    ASSERT_EQ(program.nice, 0);
    for (const bool background : {true, false}) {
        const Priority expected = background ? Priority{10, SCHED_BATCH} : program;
        WorkerPool pool(3, background);
        std::vector<Priority> seen(pool.parts());
        std::atomic<int> started = 0;
        // Each part waits for the others, so that every thread takes one.
        pool.forEachPart(3, 1, [&](unsigned part, std::size_t, std::size_t) {
            seen[part] = thisThreadsPriority();
            ++started;
            const auto until = std::chrono::steady_clock::now() + 2s;
            while (started < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        });
        EXPECT_EQ(seen[0], program) << "the caller's own thread is left as it is";
        for (unsigned part = 1; part < pool.parts(); ++part) EXPECT_EQ(seen[part], expected) << "part " << part;
        Priority ranAt;
        pool.runAtPoolPriority([&] { ranAt = thisThreadsPriority(); });
        EXPECT_EQ(ranAt, expected);
        EXPECT_EQ(thisThreadsPriority(), program);
        EXPECT_THROW(pool.runAtPoolPriority([] { throw std::runtime_error("inside"); }), std::runtime_error);
    }
}

}  // namespace
}  // namespace quorvel::engine
