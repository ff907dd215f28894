#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/AudioFrameBatcher.h"

namespace {

using namespace std::chrono_literals;
using ombrel::AudioFrameBatcher;
using platform::RunLoop;
using Frames = std::vector<std::vector<uint8_t>>;

struct Sink {
  std::mutex mutex;
  Frames frames;
  std::vector<bool> onLoopThread;
  AudioFrameBatcher::Sink make(std::shared_ptr<RunLoop> loop) {
    return [this, loop](const std::vector<uint8_t>& frame) {
      std::lock_guard<std::mutex> lock(mutex);
      frames.push_back(frame);
      onLoopThread.push_back(loop->isLoopThread());
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
};

void pushFromAnotherThread(AudioFrameBatcher& batcher, const Frames& frames) {
  std::thread([&] {
    for (const auto& f : frames) batcher.push(f);
  }).join();
}

// Under either clock: frames from another thread wait for one turn of the loop, which hands
// each of them to the sink by itself, in order, on the loop's thread.
TEST(AudioFrameBatcherTest, FramesFromAnotherThreadGoOutInOneTurnEachByItself) {
  for (auto clock : {RunLoop::ClockKind::Virtual, RunLoop::ClockKind::Real}) {
    SCOPED_TRACE(clock == RunLoop::ClockKind::Virtual ? "virtual" : "real");
    auto loop = RunLoop::create(clock);
    Sink sink;
    auto batcher = AudioFrameBatcher::create(loop, 5ms, sink.make(loop));
    const Frames frames{{1, 2}, {3}, {4, 5, 6}, {7}};
    pushFromAnotherThread(*batcher, frames);
    EXPECT_EQ(sink.size(), 0u);
    EXPECT_EQ(batcher->pendingCount(), frames.size());
    // One scheduled turn for the whole batch, not one per frame.
    EXPECT_EQ(loop->pendingCount(), 1u);
    ASSERT_TRUE(loop->runUntil([&] { return sink.size() == frames.size(); }));
    EXPECT_EQ(sink.frames, frames);
    EXPECT_EQ(sink.onLoopThread, std::vector<bool>(frames.size(), true));
    EXPECT_EQ(batcher->pendingCount(), 0u);

    // The next frame starts a new batch.
    pushFromAnotherThread(*batcher, {{8}});
    EXPECT_EQ(loop->pendingCount(), 1u);
    ASSERT_TRUE(loop->runUntil([&] { return sink.size() == frames.size() + 1; }));
    EXPECT_EQ(sink.frames.back(), std::vector<uint8_t>{8});
  }
}

TEST(AudioFrameBatcherTest, OnTheLoopThreadWaitingFramesGoFirstThenTheFrameAtOnce) {
  auto loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  Sink sink;
  auto batcher = AudioFrameBatcher::create(loop, 100ms, sink.make(loop));
  pushFromAnotherThread(*batcher, {{1}, {2}});
  const uint8_t three[] = {3};
  batcher->push(three);
  EXPECT_EQ(sink.frames, (Frames{{1}, {2}, {3}}));
  // The turn scheduled for the batch finds nothing left.
  loop->runUntilIdle();
  EXPECT_EQ(sink.size(), 3u);
}

TEST(AudioFrameBatcherTest, ATurnAfterTheBatcherHasGoneDoesNothing) {
  auto loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  Sink sink;
  auto batcher = AudioFrameBatcher::create(loop, 100ms, sink.make(loop));
  pushFromAnotherThread(*batcher, {{1}});
  batcher.reset();
  loop->runUntilIdle();
  EXPECT_EQ(sink.size(), 0u);
  EXPECT_EQ(loop->pendingCount(), 0u);
}

}  // namespace
