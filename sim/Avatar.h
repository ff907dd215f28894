// The digital human the simulator shows and voices: a drawn face whose mouth follows the speech
// envelope, the words being spoken as a subtitle, and the speech itself (espeak-ng), pulled by
// the room's media pipelines at their own rate.
//
// Threads: say() and the queries from any thread; drawFrame() from one video thread and
// nextAudio() from one audio thread at a time. Ownership: shared by the room and its pipelines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dhsim {

class Avatar {
 public:
  static constexpr int kSampleRate = 48000;  // speech: mono, signed 16-bit
  static std::shared_ptr<Avatar> create();
  virtual ~Avatar() = default;

  // Speaks `text`, interrupting whatever is being spoken ("cmn" voice for Chinese text,
  // English otherwise). Empty text stops speaking.
  virtual void say(const std::string& text) = 0;
  // Draws the frame for media time `t` (BGRA, `stride` bytes per row) at any size.
  virtual void drawFrame(std::chrono::nanoseconds t, int width, int height, uint8_t* bgra,
                         int stride) = 0;
  // The next `count` samples of speech (silence when idle); advances the speech position,
  // which is what the mouth follows.
  virtual void nextAudio(int16_t* out, size_t count) = 0;
  virtual bool speaking() const = 0;
  // The text being spoken now (empty when idle).
  virtual std::string subtitle() const = 0;
};

}  // namespace dhsim
