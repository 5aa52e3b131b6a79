#include "engine/WorkerPool.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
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

}  // namespace
}  // namespace quorvel::engine
