// A run loop serves the external events installed on its thread while it waits (a toolkit's
// main context), and posting work wakes them; loops on other threads leave them alone.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/RunLoop.h"

namespace {

using namespace std::chrono_literals;
using platform::RunLoop;

class CountingEvents : public platform::ExternalEventSource {
 public:
  void waitAndDispatch(std::chrono::steady_clock::time_point) override {
    ++waits;
    if (onWait) onWait();
  }
  void wakeUp() override { ++wakeUps; }
  std::atomic<int> waits{0};
  std::atomic<int> wakeUps{0};
  std::function<void()> onWait;
};

class RunLoopExternalEventsTest : public ::testing::Test {
 protected:
  void TearDown() override { RunLoop::setExternalEvents(nullptr); }
  std::shared_ptr<CountingEvents> events = std::make_shared<CountingEvents>();
};

TEST_F(RunLoopExternalEventsTest, WaitsAreServedByTheEventsOfTheLoopsThread) {
  auto loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  RunLoop::setExternalEvents(events);
  // An event handled while waiting is what lets the loop go on.
  bool handled = false;
  events->onWait = [&] { handled = true; };
  EXPECT_TRUE(loop->runUntil([&] { return handled; }));
  EXPECT_GE(events->waits.load(), 1);

  // run() waits there too, until a task posted from another thread quits it.
  events->onWait = nullptr;
  std::thread poster([&] { loop->post([&] { loop->quit(); }); });
  loop->run();
  poster.join();
  EXPECT_GE(events->wakeUps.load(), 1);
}

TEST_F(RunLoopExternalEventsTest, LoopsOnOtherThreadsDoNotWaitOnThem) {
  RunLoop::setExternalEvents(events);
  auto loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  std::atomic<bool> running{false};
  std::atomic<bool> released{false};
  std::thread other([&] {
    loop->post([&] { running = true; });
    loop->runUntil([&] { return released.load(); });
  });
  // The other loop is running (and waiting for work) before it is released.
  while (!running.load()) std::this_thread::yield();
  released = true;
  loop->post([] {});
  other.join();
  EXPECT_EQ(events->waits.load(), 0);
}

}  // namespace
