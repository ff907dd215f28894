/*
 * Turns samples into a dBFS level and, from one level per block, runs a two-state machine whose
 * counters decide when speech starts, ends and how long it lasted.
 */
#include "apps/dh-demo/SpeechDetector.h"

#include <cmath>

namespace dhdemo {

double SpeechDetector::meanSquareDb(double meanSquare) {
  // The negated test catches NaN as well as zero.
  if (!(meanSquare > 0)) return kSilenceDb;
  double db = 10.0 * std::log10(meanSquare / (32768.0 * 32768.0));
  return db < kSilenceDb ? kSilenceDb : db;
}

double SpeechDetector::levelDb(std::span<const int16_t> samples) {
  if (samples.empty()) return kSilenceDb;
  double sum = 0;
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  return meanSquareDb(sum / static_cast<double>(samples.size()));
}

double SpeechDetector::spokenSeconds() const { return spokenBlocks_ * kBlockMs / 1000.0; }

SpeechDetector::Change SpeechDetector::addBlock(double levelDb) {
  if (!speaking_) {
    loudRun_ = levelDb >= kStartDb ? loudRun_ + 1 : 0;
    if (loudRun_ < kStartBlocks) return Change::None;
    speaking_ = true;
    quietRun_ = 0;
    sinceStart_ = spokenBlocks_ = loudRun_;
    loudRun_ = 0;
    return Change::Started;
  }
  ++sinceStart_;
  if (levelDb >= kEndDb) {
    quietRun_ = 0;
    // A pause counts once a loud block follows: 2 starting blocks, 10 quiet and 1 loud make 13, or
    // 0.26 s.
    spokenBlocks_ = sinceStart_;
    return Change::None;
  }
  if (++quietRun_ < kEndBlocks) return Change::None;
  speaking_ = false;
  quietRun_ = 0;
  return Change::Ended;
}

}  // namespace dhdemo
