#include "platform/headless/HeadlessAudioOutput.h"

#include <cmath>

namespace platform::headless {
namespace {

std::mutex gLatestMutex;
std::weak_ptr<HeadlessAudioOutput> gLatest;

}  // namespace

std::shared_ptr<HeadlessAudioOutput> HeadlessAudioOutput::create(const AudioOutputFormat& format) {
  auto out = std::make_shared<HeadlessAudioOutput>(format);
  std::lock_guard lock(gLatestMutex);
  gLatest = out;
  return out;
}

std::shared_ptr<HeadlessAudioOutput> HeadlessAudioOutput::latest() {
  std::lock_guard lock(gLatestMutex);
  return gLatest.lock();
}

HeadlessAudioOutput::HeadlessAudioOutput(const AudioOutputFormat& format) : format_(format) {}

void HeadlessAudioOutput::write(std::span<const int16_t> samples) {
  const size_t channels = format_.channels > 0 ? static_cast<size_t>(format_.channels) : 1;
  const size_t keep = static_cast<size_t>(kKeptSeconds) * format_.sampleRate * channels;
  std::lock_guard lock(mutex_);
  const uint64_t frames = samples.size() / channels;
  frames_ += frames;
  if (muted_) {
    mutedFrames_ += frames;
    heard_.insert(heard_.end(), samples.size(), 0);
  } else {
    heard_.insert(heard_.end(), samples.begin(), samples.end());
  }
  while (heard_.size() > keep) heard_.pop_front();
}

void HeadlessAudioOutput::setMuted(bool muted) {
  std::lock_guard lock(mutex_);
  muted_ = muted;
}

bool HeadlessAudioOutput::muted() const {
  std::lock_guard lock(mutex_);
  return muted_;
}

void HeadlessAudioOutput::setRoute(AudioRoute route) {
  std::lock_guard lock(mutex_);
  route_ = route;
}

AudioRoute HeadlessAudioOutput::route() const {
  std::lock_guard lock(mutex_);
  return route_;
}

uint64_t HeadlessAudioOutput::framesPlayed() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

uint64_t HeadlessAudioOutput::mutedFrames() const {
  std::lock_guard lock(mutex_);
  return mutedFrames_;
}

double HeadlessAudioOutput::level(size_t frames) const {
  std::lock_guard lock(mutex_);
  const size_t n = std::min(heard_.size(), frames * static_cast<size_t>(format_.channels));
  if (n == 0) return 0;
  double sum = 0;
  for (size_t i = heard_.size() - n; i < heard_.size(); ++i) sum += double(heard_[i]) * heard_[i];
  return std::sqrt(sum / static_cast<double>(n));
}

std::vector<int16_t> HeadlessAudioOutput::heard() const {
  std::lock_guard lock(mutex_);
  return {heard_.begin(), heard_.end()};
}

}  // namespace platform::headless
