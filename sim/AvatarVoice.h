// The avatar's voice: speaks text with espeak-ng on a thread of its own and hands the speech out
// at 48 kHz mono S16 to whoever pulls it, together with the loudness at the position pulled
// last, which the drawn mouth follows.
//
// Threads: say() and the queries from any thread; nextAudio() from one audio thread at a time.
// Synthesis never runs on the caller's thread. Ownership: owned by the Avatar; the destructor
// stops and joins the synthesis thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dhsim {

class AvatarVoice {
 public:
  static constexpr int kSampleRate = 48000;
  // Loudness is kept per block of this many samples (10 ms).
  static constexpr size_t kBlock = kSampleRate / 100;
  // espeak's speech opens with a quiet lead-in (silence, then a soft onset well below the
  // voice's level). The answer is handed out from the first block whose loudness reaches this,
  // where the mouth visibly opens, so that the first samples sent are heard.
  static constexpr float kOnsetLevel = 0.2f;

  AvatarVoice();
  ~AvatarVoice();
  AvatarVoice(const AvatarVoice&) = delete;
  AvatarVoice& operator=(const AvatarVoice&) = delete;

  // The espeak-ng voice for `text`: "cmn" when it holds a Chinese character, "en" otherwise.
  static std::string voiceFor(const std::string& text);

  // Starts speaking `text`, dropping what was being spoken; empty text only stops.
  void say(const std::string& text);
  // Copies the next `count` samples out (silence where there is no speech yet or any more).
  void nextAudio(int16_t* out, size_t count);

  bool speaking() const;
  std::string subtitle() const;
  // The espeak voice the answer is being synthesised with ("cmn", "en"); empty when idle and
  // until its synthesis has started.
  std::string voice() const;
  // Loudness of the speech just handed out, 0 (silence) to 1.
  float level() const;
  // What is being spoken at the position handed out, taken together.
  struct Now {
    std::string text;       // the answer, empty when idle
    size_t spokenByte = 0;  // where in `text` the word being spoken starts
    float level = 0;        // as level()
  };
  Now now() const;
  // Whether the answer being spoken has been synthesised to its end (true when idle): from
  // then on nextAudio() hands out speech without gaps until the answer is over.
  bool synthesised() const;

 private:
  void run();
  void synthesise(uint64_t generation, const std::string& text, const std::string& voice);
  // Called by the synthesis with espeak's samples; false once the utterance is dropped.
  bool append(uint64_t generation, const std::vector<int16_t>& samples, bool done);
  // The answer has been handed out in full. Called with mutex_ held.
  void becomeIdle();
  float levelLocked() const;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  uint64_t generation_ = 0;   // bumped by every say()
  uint64_t synthesised_ = 0;  // the generation the thread has picked up
  std::string text_;          // what is being spoken, empty when idle
  std::string voice_;
  std::vector<int16_t> samples_;  // this answer's speech at 48 kHz
  std::vector<float> blocks_;     // loudness per kBlock samples of samples_
  // (sample, byte in text_) where each word starts, in order.
  // Sample positions are espeak's, counted from before the lead-in was dropped.
  std::vector<std::pair<size_t, size_t>> words_;
  bool started_ = false;   // the lead-in is behind: samples_ starts at the onset
  size_t dropped_ = 0;     // lead-in samples dropped before samples_[0]
  size_t position_ = 0;    // samples handed out so far
  bool complete_ = false;  // synthesis of this answer has finished
  std::thread thread_;
};

}  // namespace dhsim
