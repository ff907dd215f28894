// Tells speaking from silence in decoded audio by its level, with hysteresis: speaking starts
// once kStartBlocks blocks in a row are at or above kStartDb, and ends once kEndBlocks blocks in
// a row are below kEndDb, so the pauses between words and sentences do not end it and a click
// does not start it. Blocks are kBlockMs of audio; times are media time (blocks counted).
//
//   SpeechDetector speech;
//   if (speech.addBlock(SpeechDetector::levelDb(block)) == SpeechDetector::Change::Started) ...
//
// One thread at a time (the audio thread); plain value.
#pragma once

#include <cstdint>
#include <span>

namespace dhdemo {

class SpeechDetector {
 public:
  static constexpr int kBlockMs = 20;
  static constexpr double kStartDb = -45.0;
  static constexpr double kEndDb = -55.0;
  static constexpr int kStartBlocks = 2;  // 40 ms
  static constexpr int kEndBlocks = 30;   // 600 ms
  // The level of digital silence.
  static constexpr double kSilenceDb = -100.0;

  enum class Change { None, Started, Ended };

  Change addBlock(double levelDb);
  bool speaking() const { return speaking_; }
  // Of the stretch that ended last (or is going on): from the first loud block to the last one.
  double spokenSeconds() const;

  // Root mean square of `samples` in dBFS (kSilenceDb for none or digital silence).
  static double levelDb(std::span<const int16_t> samples);
  // The dBFS of a mean square (of samples in 16-bit units).
  static double meanSquareDb(double meanSquare);

 private:
  bool speaking_ = false;
  int loudRun_ = 0;           // loud blocks in a row
  int quietRun_ = 0;          // quiet blocks in a row
  int64_t spokenBlocks_ = 0;  // since speaking started, up to the last loud block
  int64_t sinceStart_ = 0;    // blocks since speaking started
};

}  // namespace dhdemo
