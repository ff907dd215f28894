// The audio output dh-demo installs for the kit: plays through the selected backend's output
// and hands every block it plays, as heard (silence while muted), to a listener that measures
// and records it.
//
//   platform::AudioOutput::setFactory(DemoAudioTap::factory(backendFactory, listener));
//
// Threads: as platform::AudioOutput (write() on the media engine's audio thread, which is where
// the listener is called). Ownership: holds the backend's output; the listener is a plain
// function (it holds its own target weakly).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/AudioOutput.h"

namespace dhdemo {

class DemoAudioTap : public platform::AudioOutput {
 public:
  using Listener =
      std::function<void(std::span<const int16_t> heard, const platform::AudioOutputFormat&)>;

  DemoAudioTap(std::shared_ptr<platform::AudioOutput> inner, Listener listener);

  // A factory making taps around the outputs of `backend`.
  static Factory factory(Factory backend, Listener listener);

  platform::AudioOutputFormat format() const override { return inner_->format(); }
  void write(std::span<const int16_t> samples) override;
  void setMuted(bool muted) override;
  bool muted() const override { return inner_->muted(); }
  void setRoute(platform::AudioRoute route) override { inner_->setRoute(route); }
  platform::AudioRoute route() const override { return inner_->route(); }

 private:
  const std::shared_ptr<platform::AudioOutput> inner_;
  const Listener listener_;
  std::atomic<bool> muted_{false};
  std::vector<int16_t> silence_;  // write() only
};

}  // namespace dhdemo
