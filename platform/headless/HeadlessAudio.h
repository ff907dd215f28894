// The headless audio backend: an I/O unit whose microphone is synthetic and whose speaker
// discards what it is given, and an audio session that keeps what it is told.
//
// A started unit runs a thread of its own that, every `period` of real time, calls the input
// callback (when I/O is enabled on the input scope of element 1) and then the render callback
// of element 0 (when one is set), as a hardware unit's real-time thread would. render() on
// element 1 writes a sine tone: frame n (counted from the unit's start, given by the time
// stamp's sample time) holds toneSample(n, sampleRate) in every channel. Supported formats:
// packed linear PCM, signed 16-bit integer or 32-bit float, interleaved.
//
// Any thread. The microphone settings apply to units started after the change.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/AudioSession.h"
#include "platform/AudioUnit.h"

namespace platform::headless {

struct HeadlessMicrophone {
  uint32_t framesPerCallback = 256;
  std::chrono::microseconds period{4000};
  double toneHz = 440.0;
  double amplitude = 8000.0;  // in 16-bit sample units; floats are scaled by 1/32768
};

class HeadlessAudio {
 public:
  static void setMicrophone(const HeadlessMicrophone& microphone);
  static HeadlessMicrophone microphone();

  // The 16-bit value of frame `index` of the tone at `sampleRate`.
  static int16_t toneSample(uint64_t index, double sampleRate);

  // The RemoteIO-type component (auou, rioc, appl) of this backend.
  static std::shared_ptr<AudioComponent> remoteIOComponent();
  static std::shared_ptr<AudioSession> session();

  // For tests: units created so far and units whose thread is running now.
  static int unitsCreated();
  static int runningUnits();
  // Frames handed to speakers so far (render callbacks of element 0).
  static uint64_t speakerFrames();
};

}  // namespace platform::headless
