/*
 * Counts the callbacks a FrameScheduler makes and checks when they come and what ends them. Settle
 * checks hang on manual timers that a test fires by their delay, while passes and frames need the
 * real Qt event loop to turn. After stop() there must be no idle interval, no pending settle check
 * and no pass still to come.
 */
#include "core/overlay/FrameScheduler.h"
#include "tests/support/EventLoop.h"
#include "tests/support/ManualTimers.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

struct Counts {
    int frames = 0;
    int passes = 0;
    int settles = 0;
};

class FrameSchedulerTest : public ::testing::Test {
protected:
    // Declared ahead of the scheduler, which takes its factory on construction; the counts its
    // callbacks write to also come first and so outlive it.
    test::ManualTimers timers;
    Counts counts;
    FrameScheduler scheduler{timers.factory(), {.frame = [this] { ++counts.frames; },
                                                .pass = [this] { ++counts.passes; },
                                                .settle = [this] { ++counts.settles; }}};
};

TEST_F(FrameSchedulerTest, IdleTicksComeMoreOftenWithWhatsAppInFrontAndNotAtAllUnwatched) {
    const struct {
        bool watching;
        bool front;
        // 0 means no idle tick, which is what an unwatched chat gives whatever `front` says. The
        // first row comes again at the end to show that the ticks resume.
        int seconds;
    } cases[] = {{true, true, 2}, {true, false, 5}, {false, true, 0}, {false, false, 0}, {true, true, 2}};
    for (const auto& c : cases) {
        scheduler.setIdle(c.watching, c.front);
        EXPECT_EQ(scheduler.idleIntervalSeconds(), c.seconds) << c.watching << c.front;
    }
    scheduler.stop();
    EXPECT_EQ(scheduler.idleIntervalSeconds(), 0);
}

// After a click the chat may still change twice: WhatsApp opening a chat, a slow machine.
TEST_F(FrameSchedulerTest, SettleChecksComeTwiceAndANewRoundReplacesThePendingOne) {
    scheduler.scheduleSettleChecks();
    scheduler.scheduleSettleChecks();
    // Two rounds were asked for, yet each delay has one timer left, so there are two settles and
    // not four.
    EXPECT_EQ(timers.fire(250ms), 1);
    EXPECT_EQ(timers.fire(750ms), 1);
    EXPECT_EQ(counts.settles, 2);

    scheduler.scheduleSettleChecks();
    scheduler.cancelSettleChecks();
    EXPECT_EQ(timers.fire(250ms) + timers.fire(750ms), 0);
    scheduler.scheduleSettleChecks();
    scheduler.stop();
    EXPECT_EQ(timers.fire(250ms) + timers.fire(750ms), 0) << "stopped";
    EXPECT_EQ(counts.settles, 2);
}

TEST_F(FrameSchedulerTest, PassesAskedForBeforeTheEventLoopRunsMakeOneAndAStopDropsIt) {
    for (int ask = 0; ask < 3; ++ask) scheduler.requestPass();
    EXPECT_EQ(counts.passes, 0) << "not inside the asking handler";
    QCoreApplication::processEvents();
    EXPECT_EQ(counts.passes, 1);

    scheduler.requestPass();
    scheduler.stop();
    // Without this turn of the loop a pass that survived the stop would go unnoticed.
    QCoreApplication::processEvents();
    EXPECT_EQ(counts.passes, 1);
}

TEST_F(FrameSchedulerTest, FramesRunWhileTheChatMoves) {
    scheduler.setMoving(true);
    EXPECT_TRUE(scheduler.moving());
    EXPECT_TRUE(test::waitUntil([&] { return counts.frames >= 3; }));
    scheduler.setMoving(false);
    EXPECT_FALSE(scheduler.moving());
    // Read after the stop, so frames that ran while waiting don't matter.
    const int frames = counts.frames;
    test::processEventsFor(100ms);
    EXPECT_EQ(counts.frames, frames);
}

}  // namespace
}  // namespace quorvel
