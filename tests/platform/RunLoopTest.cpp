/*
 * Drives a run loop on a virtual clock through immediate tasks, delayed tasks, timers, tracking
 * mode and posts from other threads. Each test creates its own loop, queues work on it, then pumps
 * it with advance, runUntilIdle, runUntil or run and compares what ran. Thousands of virtual
 * seconds therefore cost almost no real time. The callbacks capture locals by reference, so the
 * pumping has to happen while those locals are in scope.
 */
#include "platform/RunLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::RunLoop;

TEST(RunLoopTest, PostedTasksRunInOrderAndNeverSynchronously) {
  auto loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  std::vector<int> order;
  loop->post([&] {
    order.push_back(1);
    // Posted from inside a running task, 3 queues behind 2, which was already waiting. The single
    // runUntilIdle call must still reach it.
    loop->post([&] { order.push_back(3); });
  });
  loop->post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  loop->runUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RunLoopTest, DelayedTasksRunAtTheirDueTimeInDueThenPostOrder) {
  auto loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  std::vector<int> order;
  loop->postDelayed(2s, [&] { order.push_back(2); });
  loop->postDelayed(1s, [&] { order.push_back(1); });
  loop->postDelayed(2s, [&] { order.push_back(3); });
  // 999ms stops just short of the first due time. Another 1ms reaches exactly 1s, and 1s more
  // reaches 2s, where 2 and 3 share a due time and keep their post order.
  loop->advance(999ms);
  EXPECT_TRUE(order.empty());
  loop->advance(1ms);
  EXPECT_EQ(order, (std::vector<int>{1}));
  loop->advance(1s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RunLoopTest, RepeatingTimerThousandTicksOfVirtualTime) {
  auto loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  int ticks = 0;
  auto start = loop->now();
  std::vector<platform::TimePoint> at;
  auto timer = loop->schedule(5s, true, [&](platform::Timer&) {
    ++ticks;
    // One advance spans all the ticks, yet now() inside a tick must read that tick's own due time,
    // not the end of the jump: 5s first, 5000s last, 5000 / 5 = 1000 ticks.
    at.push_back(loop->now());
  });
  auto realStart = std::chrono::steady_clock::now();
  loop->advance(5000s);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, 1s);
  EXPECT_EQ(ticks, 1000);
  EXPECT_EQ(at.front() - start, 5s);
  EXPECT_EQ(at.back() - start, 5000s);
  timer->invalidate();
  loop->advance(10s);
  EXPECT_EQ(ticks, 1000);
  EXPECT_EQ(loop->pendingCount(), 0u);
}

TEST(RunLoopTest, OneShotTimerFiresOnceAndInvalidatedTimerNever) {
  auto loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  int a = 0, b = 0;
  auto once = loop->schedule(3s, false, [&](platform::Timer&) { ++a; });
  auto never = loop->schedule(3s, false, [&](platform::Timer&) { ++b; });
  never->invalidate();
  loop->advance(10s);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_FALSE(once->isValid());
}

TEST(RunLoopTest, TimerInvalidatedFromItsOwnTickStops) {
  auto loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  int ticks = 0;
  // The returned handle is discarded, so the loop itself has to keep the timer going until the
  // third tick invalidates it.
  loop->schedule(1s, true, [&](platform::Timer& t) {
    if (++ticks == 3) t.invalidate();
  });
  loop->advance(10s);
  EXPECT_EQ(ticks, 3);
}

TEST(RunLoopTest, DefaultModeTimersWaitWhileTrackingCommonOnesDoNot) {
  auto loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  int def = 0, common = 0;
  loop->schedule(1s, true, [&](platform::Timer&) { ++def; });
  loop->schedule(
      1s, true, [&](platform::Timer&) { ++common; }, platform::RunLoopMode::Common);
  loop->setTracking(true);
  loop->advance(3s);
  EXPECT_EQ(def, 0);
  EXPECT_EQ(common, 3);
  loop->setTracking(false);
  loop->advance(1s);
  // One or more is accepted, because ticks held back during the three tracked seconds may add to
  // the new one.
  EXPECT_GE(def, 1);
}

TEST(RunLoopTest, TasksFromOtherThreadsRunUnderTheVirtualClock) {
  auto loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  std::atomic<int> ran{0};
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) loop->post([&] { ran.fetch_add(1); });
  });
  EXPECT_TRUE(loop->runUntil([&] { return ran.load() == 100; }));
  other.join();
  EXPECT_TRUE(loop->isLoopThread());
}

TEST(RunLoopTest, RunReturnsAfterQuitFromAnotherThread) {
  auto loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  bool ran = false;
  std::thread other([&] {
    loop->post([&] { ran = true; });
    // The quit may land before run() starts or before the posted task has run. run() must return
    // either way, and the later runUntilIdle picks up the task if it was left behind.
    loop->quit();
  });
  loop->run();
  other.join();
  loop->runUntilIdle();
  EXPECT_TRUE(ran);
}
