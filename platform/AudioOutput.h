// The platform's audio output: where decoded remote audio is played. Interleaved signed 16-bit
// PCM at the format the output was created with; a mute switch (the output plays silence while
// muted) and a route (loudspeaker or receiver).
//
// create() makes the selected backend's output (platform/Backend.h); the headless one keeps what
// it played, for tests. setFactory() replaces the backend's factory (tests, a host's own sink).
//
// Threads: create() and setFactory() from any thread. write() from one thread at a time (the
// media engine's audio thread); it never blocks: a backend that cannot keep up drops audio.
// The switches from any thread. Ownership: create() hands out a shared handle; the output
// stops when the last holder lets it go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/Export.h"

namespace platform {

enum class AudioRoute { Speaker, Receiver };

struct DHKIT_EXPORT AudioOutputFormat {
  int sampleRate = 48000;
  int channels = 2;
  bool operator==(const AudioOutputFormat&) const = default;
};

class DHKIT_EXPORT AudioOutput {
 public:
  using Factory = std::function<std::shared_ptr<AudioOutput>(const AudioOutputFormat&)>;

  virtual ~AudioOutput() = default;

  static std::shared_ptr<AudioOutput> create(const AudioOutputFormat& format);
  // Installs a backend's factory; null puts the headless one back.
  static void setFactory(Factory factory);

  virtual AudioOutputFormat format() const = 0;
  // Plays `samples` (whole frames of format().channels interleaved samples).
  virtual void write(std::span<const int16_t> samples) = 0;
  virtual void setMuted(bool muted) = 0;
  virtual bool muted() const = 0;
  virtual void setRoute(AudioRoute route) = 0;
  virtual AudioRoute route() const = 0;
};

}  // namespace platform
