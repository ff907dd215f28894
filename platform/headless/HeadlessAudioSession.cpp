/*
 * Keeps an app's audio session wishes in memory and hands them back, without applying them to a
 * device. The setters store a value and the matching getters return it; the numeric setters check
 * their argument first and leave the stored value alone when they refuse it. One mutex guards all
 * five values, so each call is consistent by itself, but a series of calls is not one atomic step.
 */
#include <mutex>

#include "platform/headless/HeadlessAudio.h"

namespace platform::headless {
namespace {

constexpr int64_t kParamErr = -50;

// Grants every sensible preference as asked; refuses values no hardware could honour.
class HeadlessAudioSession final : public AudioSession {
 public:
  std::optional<AudioSessionError> setCategory(AudioSessionCategory category) override {
    std::lock_guard<std::mutex> lock(mutex_);
    category_ = category;
    return std::nullopt;
  }
  std::optional<AudioSessionError> setMode(AudioSessionMode mode) override {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
    return std::nullopt;
  }
  std::optional<AudioSessionError> setPreferredSampleRate(double hertz) override {
    // The negated test also refuses NaN, which compares false with everything. Since 0 is refused
    // too, a rate once set cannot go back to no preference.
    if (!(hertz > 0)) return AudioSessionError{kParamErr, "sample rate must be positive"};
    std::lock_guard<std::mutex> lock(mutex_);
    sampleRate_ = hertz;
    return std::nullopt;
  }
  std::optional<AudioSessionError> setPreferredInputNumberOfChannels(int channels) override {
    if (channels < 1) return AudioSessionError{kParamErr, "channel count must be positive"};
    std::lock_guard<std::mutex> lock(mutex_);
    channels_ = channels;
    return std::nullopt;
  }
  std::optional<AudioSessionError> setPreferredIOBufferDuration(double seconds) override {
    if (!(seconds > 0)) return AudioSessionError{kParamErr, "duration must be positive"};
    std::lock_guard<std::mutex> lock(mutex_);
    duration_ = seconds;
    return std::nullopt;
  }

  AudioSessionCategory category() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return category_;
  }
  AudioSessionMode mode() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
  }
  double preferredSampleRate() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return sampleRate_;
  }
  int preferredInputNumberOfChannels() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_;
  }
  double preferredIOBufferDuration() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return duration_;
  }

 private:
  mutable std::mutex mutex_;
  AudioSessionCategory category_ = AudioSessionCategory::SoloAmbient;
  AudioSessionMode mode_ = AudioSessionMode::Default;
  double sampleRate_ = 0;  // 0: no preference
  int channels_ = 0;
  double duration_ = 0;
};

}  // namespace

std::shared_ptr<AudioSession> HeadlessAudio::session() {
  // Built on the first call, which the language makes thread-safe, and shared by all callers, so a
  // setting made in one place is seen throughout the process.
  static const auto session = std::make_shared<HeadlessAudioSession>();
  return session;
}

}  // namespace platform::headless
