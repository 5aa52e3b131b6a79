/*
 * Raises real signals in the test process and checks that StopSignals runs its callback later,
 * from the event loop, and gives the signals back when destroyed.
 */
#include "app/StopSignals.h"
#include "tests/support/EventLoop.h"

#include <gtest/gtest.h>

#include <csignal>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// A null new action makes sigaction read the current handler without changing it.
void (*handlerOf(int signal))(int) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

TEST(StopSignalsTest, TerminateAndInterruptStopOnTheEventLoopAndTheDefaultsComeBack) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        int stops = 0;
        {
            const StopSignals stopSignals([&stops] { ++stops; });
            ASSERT_EQ(::raise(signal), 0);
            EXPECT_EQ(stops, 0) << "nothing runs inside the handler";
            EXPECT_TRUE(test::waitUntil([&stops] { return stops > 0; }));
            // Two at once (a logout that repeats itself) still stop once per wake-up, not twice at once.
            ::raise(signal);
            ::raise(signal);
            test::processEventsFor(50ms);
            // The two raises may share one wake-up or get one each.
            EXPECT_GE(stops, 2);
            EXPECT_LE(stops, 3);
        }
        EXPECT_EQ(handlerOf(signal), SIG_DFL);
    }
}

}  // namespace
}  // namespace quorvel
