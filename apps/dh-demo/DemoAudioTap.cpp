/*
 * Plays each block through the wrapped output first and then gives the listener what was heard,
 * which is zeros of the same length while muted.
 */
#include "apps/dh-demo/DemoAudioTap.h"

namespace dhdemo {

DemoAudioTap::DemoAudioTap(std::shared_ptr<platform::AudioOutput> inner, Listener listener)
    : inner_(std::move(inner)), listener_(std::move(listener)), muted_(inner_->muted()) {}

platform::AudioOutput::Factory DemoAudioTap::factory(Factory backend, Listener listener) {
  return [backend = std::move(backend), listener = std::move(listener)](
             const platform::AudioOutputFormat& format) -> std::shared_ptr<platform::AudioOutput> {
    std::shared_ptr<platform::AudioOutput> inner = backend ? backend(format) : nullptr;
    if (!inner) return nullptr;
    // Copies the listener rather than moving it, as one factory may make several taps.
    return std::make_shared<DemoAudioTap>(std::move(inner), listener);
  };
}

void DemoAudioTap::setMuted(bool muted) {
  muted_ = muted;
  inner_->setMuted(muted);
}

void DemoAudioTap::write(std::span<const int16_t> samples) {
  inner_->write(samples);
  if (!listener_) return;
  if (!muted_.load()) {
    listener_(samples, inner_->format());
    return;
  }
  // Reuses the buffer between calls, so a muted write allocates only when a block is larger than
  // before.
  silence_.assign(samples.size(), 0);
  listener_(silence_, inner_->format());
}

}  // namespace dhdemo
