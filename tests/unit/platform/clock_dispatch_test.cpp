// Fake clock, manual dispatcher and the joining launcher that logic tests rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "calvora/platform/clock.h"
#include "calvora/platform/dispatcher.h"
#include "calvora/platform/thread_launcher.h"

using namespace calvora::platform;

TEST(FakeClock, SleepAdvancesBothTimesAndWallStepsLeaveMonotonicAlone) {
    FakeClock c(100.0, 5.0);
    c.sleep(0.08);
    EXPECT_DOUBLE_EQ(c.now(), 100.08);
    EXPECT_DOUBLE_EQ(c.monotonic(), 5.08);
    c.set_wall(50.0);
    EXPECT_DOUBLE_EQ(c.now(), 50.0);
    EXPECT_DOUBLE_EQ(c.monotonic(), 5.08);
}

TEST(ManualDispatcher, RunsPostedThenTimersInDueOrder) {
    ManualDispatcher d;
    std::vector<int> order;
    d.schedule(400, [&] { order.push_back(400); });
    d.schedule(200, [&] {
        order.push_back(200);
        // Posted from inside a timer, this must still run within the same advance, before the
        // timer due at 400.
        d.post([&] { order.push_back(201); });
    });
    d.post([&] { order.push_back(0); });
    d.advance(300);
    EXPECT_EQ(order, (std::vector<int>{0, 200, 201}));
    d.advance(100);
    EXPECT_EQ(order, (std::vector<int>{0, 200, 201, 400}));
    EXPECT_EQ(d.pending_scheduled(), 0u);
}

TEST(JoiningLauncher, JoinsThreadsStartedByThreads) {
    std::atomic<int> ran{0};
    {
        JoiningLauncher l;
        l.start("outer", [&] {
            ran++;
            // Started while join_all may already be waiting, so joining just the threads known at
            // the call would miss it.
            l.start("inner", [&] { ran++; });
        });
        l.join_all();
        EXPECT_EQ(ran.load(), 2);
    }
}
