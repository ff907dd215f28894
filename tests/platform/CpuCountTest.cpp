#include "platform/CpuCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using platform::runInParallel;

namespace {

// Each index exactly once, whatever the count against the pool's size.
TEST(RunInParallel, RunsEveryTaskOnce) {
  for (size_t count : {0u, 1u, 2u, 3u, 4u, 7u, 64u}) {
    std::vector<std::atomic<int>> runs(count);
    runInParallel(count, [&](size_t i) { runs[i].fetch_add(1); });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " tasks, #" << i;
  }
}

// Work a task wrote is seen by the caller once the call returns (the band encoders rely on it).
TEST(RunInParallel, ResultsAreVisibleToTheCaller) {
  std::vector<std::vector<int>> parts(4);
  runInParallel(parts.size(), [&](size_t i) { parts[i].assign(1000, static_cast<int>(i)); });
  for (size_t i = 0; i < parts.size(); ++i) {
    ASSERT_EQ(parts[i].size(), 1000u);
    EXPECT_EQ(parts[i].back(), static_cast<int>(i));
  }
}

// Calls from several threads at once, and a call from inside a task, neither wait for the other
// to give up the pool.
TEST(RunInParallel, OverlappingAndNestedCallsComplete) {
  std::atomic<size_t> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        runInParallel(3, [&](size_t) { runInParallel(2, [&](size_t) { total.fetch_add(1); }); });
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), 4u * 50u * 3u * 2u);
}

// A task that throws, on whichever thread it ran, reaches the caller after the rest have run.
TEST(RunInParallel, ThrowsTheFirstFailureAfterAllTasksRan) {
  for (size_t failing : {0u, 1u, 3u}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(runInParallel(4,
                               [&](size_t i) {
                                 ran.fetch_add(1);
                                 if (i == failing) throw std::runtime_error("task failed");
                               }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 4) << "failing task #" << failing;
  }
  // The pool still serves.
  std::atomic<int> after{0};
  runInParallel(4, [&](size_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 4);
}

}  // namespace
