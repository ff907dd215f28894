/*
 * Collects frames from other threads in pending_ under mutex_ and lets a single loop turn drain
 * them. The push that finds pending_ empty schedules that turn; later pushes only append. A push
 * on the loop's thread drains directly, and a turn already scheduled then delivers whatever has
 * arrived since, possibly nothing.
 */
#include "cloud/AudioFrameBatcher.h"

namespace ombrel {

std::shared_ptr<AudioFrameBatcher> AudioFrameBatcher::create(
    std::shared_ptr<platform::RunLoop> loop, platform::Duration window, Sink sink) {
  return std::shared_ptr<AudioFrameBatcher>(
      new AudioFrameBatcher(std::move(loop), window, std::move(sink)));
}

AudioFrameBatcher::AudioFrameBatcher(std::shared_ptr<platform::RunLoop> loop,
                                     platform::Duration window, Sink sink)
    : loop_(std::move(loop)), window_(window), sink_(std::move(sink)) {}

void AudioFrameBatcher::push(std::span<const uint8_t> frame) {
  if (loop_->isLoopThread()) {
    drain();
    sink_(std::vector<uint8_t>(frame.begin(), frame.end()));
    return;
  }
  bool first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = pending_.empty();
    pending_.emplace_back(frame.begin(), frame.end());
  }
  if (!first) return;
  std::weak_ptr<AudioFrameBatcher> weak = weak_from_this();
  auto turn = [weak] {
    if (auto self = weak.lock()) self->drain();
  };
  if (loop_->clockKind() == platform::RunLoop::ClockKind::Virtual ||
      window_ <= platform::Duration::zero()) {
    loop_->post(std::move(turn));
  } else {
    loop_->postDelayed(window_, std::move(turn));
  }
}

void AudioFrameBatcher::drain() {
  std::vector<std::vector<uint8_t>> frames;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping leaves pending_ empty, so the next push schedules a new turn. The sink runs after
    // the lock is released, so a slow sink does not block the recording thread.
    frames.swap(pending_);
  }
  for (const auto& frame : frames) sink_(frame);
}

size_t AudioFrameBatcher::pendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

}  // namespace ombrel
