// Carries recorded audio frames from the thread that records them to the main run loop in
// batches: a frame that finds the batch empty schedules one turn of the loop, `window` of real
// time later, that hands every frame waiting by then to the sink, one call per frame, in
// arrival order. So the main loop wakes once per batch instead of once per frame, and every
// frame still reaches the sink by itself (one binary message per captured buffer).
//
// With a virtual-clock loop (tests) the window is not waited for: virtual time moves only when
// a test moves it, so a batch goes out on the loop's next turn.
//
// Threads: push() from any thread; the sink runs on the loop's thread. push() on the loop's
// thread first sends what waits, then the frame, at once. Ownership: the owner holds the
// batcher (std::shared_ptr); a scheduled turn holds it weakly and does nothing once it is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/RunLoop.h"

namespace ombrel {

class AudioFrameBatcher : public std::enable_shared_from_this<AudioFrameBatcher> {
 public:
  using Sink = std::function<void(const std::vector<uint8_t>& frame)>;

  static std::shared_ptr<AudioFrameBatcher> create(std::shared_ptr<platform::RunLoop> loop,
                                                   platform::Duration window, Sink sink);

  void push(std::span<const uint8_t> frame);
  // Frames waiting for the next turn (for tests).
  size_t pendingCount() const;

 private:
  AudioFrameBatcher(std::shared_ptr<platform::RunLoop> loop, platform::Duration window, Sink sink);
  // Loop thread: hands every waiting frame to the sink.
  void drain();

  const std::shared_ptr<platform::RunLoop> loop_;
  const platform::Duration window_;
  const Sink sink_;
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> pending_;  // under mutex_
};

}  // namespace ombrel
