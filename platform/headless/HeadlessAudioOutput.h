// The headless audio output: plays nothing, but keeps what it was given so that tests can
// measure it: frames played, frames played while muted (as silence), the level of the last
// frames, and the last few seconds of samples as they would have been heard (zeros while muted).
//
// Any thread; every member is guarded by one small lock. latest() returns the output created
// last in the process (tests reach the engine's output through it).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/AudioOutput.h"

namespace platform::headless {

class HeadlessAudioOutput : public AudioOutput {
 public:
  static std::shared_ptr<HeadlessAudioOutput> create(const AudioOutputFormat& format);
  static std::shared_ptr<HeadlessAudioOutput> latest();

  explicit HeadlessAudioOutput(const AudioOutputFormat& format);

  AudioOutputFormat format() const override { return format_; }
  void write(std::span<const int16_t> samples) override;
  void setMuted(bool muted) override;
  bool muted() const override;
  void setRoute(AudioRoute route) override;
  AudioRoute route() const override;

  uint64_t framesPlayed() const;
  uint64_t mutedFrames() const;
  // Root mean square of the last `frames` frames heard (0 for silence), in 16-bit units.
  double level(size_t frames) const;
  // The samples heard, at most kKeptSeconds of them, oldest first.
  std::vector<int16_t> heard() const;

  static constexpr int kKeptSeconds = 3;

 private:
  const AudioOutputFormat format_;
  mutable std::mutex mutex_;
  bool muted_ = false;
  AudioRoute route_ = AudioRoute::Speaker;
  uint64_t frames_ = 0;
  uint64_t mutedFrames_ = 0;
  std::deque<int16_t> heard_;
};

}  // namespace platform::headless
