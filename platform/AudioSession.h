// The app's shared audio session: how the app uses audio (category) and the hardware settings
// it would like (sample rate, input channels, I/O buffer duration). Preferences are requests;
// the backend may grant something else.
//
// Any thread. The process-wide instance is the headless backend's unless a backend has been
// installed with setShared() before the first sharedInstance() call.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Export.h"

namespace platform {

enum class AudioSessionCategory { Ambient, SoloAmbient, Playback, Record, PlayAndRecord };
// What the audio is for, within its category; the system tunes processing to it. An RTC
// library switches to VideoChat while in a call; Default is the system's starting mode.
enum class AudioSessionMode { Default, VoiceChat, VideoChat, Measurement };

// Why a session call failed.
struct DHKIT_EXPORT AudioSessionError {
  int64_t code = 0;
  std::string message;
};

class DHKIT_EXPORT AudioSession {
 public:
  virtual ~AudioSession() = default;

  static std::shared_ptr<AudioSession> sharedInstance();
  static void setShared(std::shared_ptr<AudioSession> session);

  // Each returns the failure, or nothing on success.
  virtual std::optional<AudioSessionError> setCategory(AudioSessionCategory category) = 0;
  virtual std::optional<AudioSessionError> setMode(AudioSessionMode mode) = 0;
  virtual std::optional<AudioSessionError> setPreferredSampleRate(double hertz) = 0;
  virtual std::optional<AudioSessionError> setPreferredInputNumberOfChannels(int channels) = 0;
  virtual std::optional<AudioSessionError> setPreferredIOBufferDuration(double seconds) = 0;

  virtual AudioSessionCategory category() const = 0;
  virtual AudioSessionMode mode() const = 0;
  virtual double preferredSampleRate() const = 0;
  virtual int preferredInputNumberOfChannels() const = 0;
  virtual double preferredIOBufferDuration() const = 0;
};

}  // namespace platform
