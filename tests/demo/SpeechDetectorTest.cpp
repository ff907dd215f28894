// The speaking detector of dh-demo: when a run of 20 ms block levels starts and ends speaking,
// and how long it says the speech lasted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/dh-demo/SpeechDetector.h"

namespace {

using dhdemo::SpeechDetector;
using Change = SpeechDetector::Change;

constexpr double kLoud = -20;
constexpr double kQuiet = -80;
constexpr double kBetween = -50;  // under the start level, over the end level

// Block levels: `n` blocks of `db` for each pair.
std::vector<double> blocks(std::initializer_list<std::pair<int, double>> runs) {
  std::vector<double> out;
  for (auto [n, db] : runs) out.insert(out.end(), static_cast<size_t>(n), db);
  return out;
}

// The changes as "S@i" / "E@i" (block index).
std::string changes(SpeechDetector& d, const std::vector<double>& levels) {
  std::string out;
  for (size_t i = 0; i < levels.size(); ++i) {
    Change c = d.addBlock(levels[i]);
    if (c != Change::None) out += (c == Change::Started ? "S@" : "E@") + std::to_string(i) + " ";
  }
  return out;
}

TEST(SpeechDetectorTest, StartsAfterTwoLoudBlocksAndEndsAfterThirtyQuietOnes) {
  const int end = SpeechDetector::kEndBlocks;
  struct Case {
    const char* name;
    std::vector<double> levels;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"silence", blocks({{100, kQuiet}}), ""},
      {"a click of one block", blocks({{5, kQuiet}, {1, kLoud}, {50, kQuiet}}), ""},
      {"speech then silence", blocks({{3, kQuiet}, {10, kLoud}, {end + 5, kQuiet}}),
       "S@4 E@" + std::to_string(13 + end - 1) + " "},
      {"a pause between words does not end it",
       blocks({{10, kLoud}, {end - 1, kQuiet}, {10, kLoud}, {end, kQuiet}}),
       "S@1 E@" + std::to_string(10 + end - 1 + 10 + end - 1) + " "},
      {"levels between the two thresholds neither start nor end it",
       blocks({{20, kBetween}, {2, kLoud}, {60, kBetween}, {end, kQuiet}}),
       "S@21 E@" + std::to_string(82 + end - 1) + " "},
      {"a second answer starts it again",
       blocks({{4, kLoud}, {end, kQuiet}, {4, kLoud}, {end, kQuiet}}),
       "S@1 E@" + std::to_string(4 + end - 1) + " S@" + std::to_string(4 + end + 1) + " E@" +
           std::to_string(4 + end + 4 + end - 1) + " "},
      {"digital silence", blocks({{10, SpeechDetector::kSilenceDb}}), ""},
  };
  for (const auto& c : cases) {
    SpeechDetector d;
    EXPECT_EQ(changes(d, c.levels), c.expected) << c.name;
  }
}

TEST(SpeechDetectorTest, SpokenTimeRunsFromTheFirstToTheLastLoudBlock) {
  SpeechDetector d;
  // 50 loud blocks (one second) with a short pause inside, then the silence that ends it.
  changes(d,
          blocks({{20, kLoud}, {10, kQuiet}, {20, kLoud}, {SpeechDetector::kEndBlocks, kQuiet}}));
  EXPECT_FALSE(d.speaking());
  EXPECT_DOUBLE_EQ(d.spokenSeconds(), 1.0);
}

TEST(SpeechDetectorTest, LevelsOfSamples) {
  EXPECT_EQ(SpeechDetector::levelDb({}), SpeechDetector::kSilenceDb);
  std::vector<int16_t> zeros(960, 0);
  EXPECT_EQ(SpeechDetector::levelDb(zeros), SpeechDetector::kSilenceDb);
  // Full scale square wave: 0 dBFS; half of it: about -6 dBFS.
  std::vector<int16_t> full(960), half(960);
  for (size_t i = 0; i < full.size(); ++i) {
    full[i] = i % 2 ? 32767 : -32768;
    half[i] = i % 2 ? 16384 : -16384;
  }
  EXPECT_NEAR(SpeechDetector::levelDb(full), 0.0, 0.01);
  EXPECT_NEAR(SpeechDetector::levelDb(half), -6.02, 0.01);
}

}  // namespace
