// The platform audio output: the headless backend by default, keeping what it played (level,
// silence while muted, at most a few seconds), and a backend installed through the factory.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/AudioOutput.h"
#include "platform/headless/HeadlessAudioOutput.h"

namespace {

using platform::AudioOutput;
using platform::headless::HeadlessAudioOutput;

TEST(AudioOutputTest, HeadlessKeepsWhatItPlayedAndSilenceWhileMuted) {
  auto out = AudioOutput::create({48000, 2});
  ASSERT_EQ(out, HeadlessAudioOutput::latest());
  auto headless = HeadlessAudioOutput::latest();
  std::vector<int16_t> loud(960 * 2, 1000);  // 20 ms of stereo at a level of 1000
  out->write(loud);
  EXPECT_EQ(headless->framesPlayed(), 960u);
  EXPECT_DOUBLE_EQ(headless->level(960), 1000.0);

  out->setMuted(true);
  out->write(loud);
  EXPECT_EQ(headless->mutedFrames(), 960u);
  EXPECT_EQ(headless->level(960), 0.0);
  EXPECT_DOUBLE_EQ(headless->level(1920), 1000.0 / std::sqrt(2.0));

  // Only the last seconds are kept.
  out->setMuted(false);
  std::vector<int16_t> second(48000 * 2, 7);
  for (int i = 0; i < HeadlessAudioOutput::kKeptSeconds + 1; ++i) out->write(second);
  EXPECT_EQ(headless->heard().size(), size_t(HeadlessAudioOutput::kKeptSeconds) * 48000 * 2);
  EXPECT_DOUBLE_EQ(headless->level(48000), 7.0);
}

TEST(AudioOutputTest, AnInstalledFactoryMakesTheOutputUntilReset) {
  std::vector<platform::AudioOutputFormat> asked;
  AudioOutput::setFactory([&](const platform::AudioOutputFormat& f) {
    asked.push_back(f);
    return std::make_shared<HeadlessAudioOutput>(f);
  });
  auto out = AudioOutput::create({16000, 1});
  AudioOutput::setFactory(nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(asked, (std::vector<platform::AudioOutputFormat>{{16000, 1}}));
  EXPECT_NE(out, HeadlessAudioOutput::latest());
  auto after = AudioOutput::create({48000, 2});
  EXPECT_EQ(after, HeadlessAudioOutput::latest());
}

}  // namespace
