// Sound on the desktop through PulseAudio (the server or PipeWire's PulseAudio service): the
// I/O audio unit whose microphone element records from the default source and whose speaker
// element plays to the default sink, and the audio output that plays the media engine's
// decoded audio. Each unit and output has a connection and a thread of its own (PulseAudio's
// threaded main loop); the unit's callbacks run on that thread, as on a hardware unit's.
//
// Where no server can be reached (or it has no source), a unit's start() writes one line to
// standard error ("desktop audio: ...") and fails with kAudioUnitErr_NoConnection, and an output
// says so once and plays nothing; nothing else is affected. The server is the one libpulse finds
// (PULSE_SERVER, the user's runtime directory); none is ever started by this code.
//
//   auto unit = PulseAudio::remoteIOComponent()->newInstance();
//   unit->setEnableIO(AudioUnitScope::Input, 1, 1);
//   unit->setStreamFormat(AudioUnitScope::Output, 1, pcm16kMono);
//   unit->setInputCallback(AudioUnitScope::Global, 1, onFrames, context);
//   unit->start();                      // onFrames runs on the unit's thread and calls render()
//
// Units support packed, interleaved linear PCM, signed 16-bit or 32-bit float, little-endian.
//
// Threads: see platform/AudioUnit.h and platform/AudioOutput.h. Ownership: shared handles; a
// unit or output disconnects when the last holder lets it go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/AudioOutput.h"
#include "platform/AudioUnit.h"

namespace platform::desktop {

class PulseAudio {
 public:
  // Why there is no microphone here (no server, or a server without a source); nullopt when
  // there is one. Connects for the answer; a few milliseconds where no server listens.
  static std::optional<std::string> microphoneProblem();
  // The RemoteIO-type component (auou, rioc, appl) of this backend.
  static std::shared_ptr<AudioComponent> remoteIOComponent();
};

class PulseAudioOutput : public AudioOutput {
 public:
  static std::shared_ptr<PulseAudioOutput> create(const AudioOutputFormat& format);
  explicit PulseAudioOutput(const AudioOutputFormat& format);
  ~PulseAudioOutput() override;
  PulseAudioOutput(const PulseAudioOutput&) = delete;
  PulseAudioOutput& operator=(const PulseAudioOutput&) = delete;

  AudioOutputFormat format() const override { return format_; }
  // Queues what the server has room for (silence while muted) and drops the rest.
  void write(std::span<const int16_t> samples) override;
  void setMuted(bool muted) override { muted_.store(muted); }
  bool muted() const override { return muted_.load(); }
  // Kept for the kit; the desktop plays both routes on the default sink.
  void setRoute(AudioRoute route) override { route_.store(route); }
  AudioRoute route() const override { return route_.load(); }

  // Whether the playback stream is up (false for good where the server could not be reached).
  bool isPlaying() const;
  // Frames the server has room for now (0 when not playing).
  size_t writableFrames() const;
  uint64_t framesQueued() const { return queued_.load(); }
  uint64_t framesDropped() const { return dropped_.load(); }

 private:
  struct Connection;
  const AudioOutputFormat format_;
  std::unique_ptr<Connection> connection_;
  std::atomic<bool> muted_{false};
  std::atomic<AudioRoute> route_{AudioRoute::Speaker};
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace platform::desktop
