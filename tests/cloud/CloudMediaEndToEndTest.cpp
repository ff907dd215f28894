// The kit end to end with real media: the cloud view against the simulator whose room is a
// WebRTC peer over loopback. The kit decodes the digital human's video at the size the settings
// ask for; after the answer to a question arrives its speech is heard within a second of media
// time and the drawn mouth moves while the rest of the face keeps still; the speaker switch
// silences what is heard and the microphone switch what the service receives; the service
// receives the kit's camera at 640x480 and its microphone's tone. Waiting is on the network
// (runUntil with safety limits); time is measured in samples played, never on the wall clock.
#include <cmath>

#include "core/session/DigitalHumanView.h"
#include "korvu/net/GstMediaEngine.h"
#include "korvu/net/NetRoomFactory.h"
#include "platform/headless/HeadlessAudioOutput.h"
#include "sim/AvatarFace.h"
#include "tests/cloud/CloudE2EFixture.h"

namespace cloude2e {
namespace {

using namespace std::chrono_literals;
using platform::headless::HeadlessAudioOutput;

constexpr auto kMediaLimit = 90s;  // ICE, DTLS and the first frames on a loaded machine
constexpr int kWidth = 480;        // the size asked for, not the simulator's default
constexpr int kHeight = 854;

// Root mean square of `samples` (interleaved) from frame `from` on for `frames` frames.
double rms(const std::vector<int16_t>& samples, size_t channels, size_t from, size_t frames) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from * channels; i < (from + frames) * channels && i < samples.size(); ++i) {
    sum += static_cast<double>(samples[i]) * samples[i];
    ++n;
  }
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

// Mean absolute difference of the colour bytes of one area in two frames of the same size.
double difference(const platform::Image& a, const platform::Image& b,
                  const dhsim::AvatarFace::Area& area) {
  double sum = 0;
  for (int y = area.y; y < area.y + area.height; ++y) {
    const uint8_t* ra = a.row(y);
    const uint8_t* rb = b.row(y);
    for (int x = area.x; x < area.x + area.width; ++x) {
      for (int c = 0; c < 3; ++c) sum += std::abs(ra[x * 4 + c] - rb[x * 4 + c]);
    }
  }
  return sum / (3.0 * area.width * area.height);
}

class CloudMediaE2ETest : public CloudE2ETest {
 protected:
  void SetUp() override {
    if (!korvu::net::GstMediaEngine::available()) {
      GTEST_SKIP() << "GStreamer WebRTC elements not installed";
    }
    CloudE2ETest::SetUp();
    // Real media engines, ICE on loopback only (the fixture's stand-in engine is replaced).
    korvu::net::NetRoomOptions options;
    options.localAddresses = {"127.0.0.1"};
    korvu::KorvuRtcRoomFactory::setFactory(std::make_shared<korvu::net::NetRoomFactory>(options));
  }

  std::shared_ptr<korvu::RTCRemoteVideoView> remoteView() const {
    if (!view || !view->digitalHumanView || !view->digitalHumanView->digitalHumanRtcView) {
      return nullptr;
    }
    return view->digitalHumanView->digitalHumanRtcView->remoteVideoView();
  }
  // The engine's output: the audio output made last, once it has played something.
  std::shared_ptr<HeadlessAudioOutput> output() const {
    auto out = HeadlessAudioOutput::latest();
    return out && out->framesPlayed() > 0 ? out : nullptr;
  }
  bool waitMedia(const std::function<bool()>& done) { return loop->runUntil(done, kMediaLimit); }
  // Waits until `frames` more frames have been played; the samples heard (the last ones) and
  // the total played when they were taken.
  std::pair<std::vector<int16_t>, uint64_t> playOn(uint64_t frames) {
    auto out = output();
    if (!out) return {};
    const uint64_t until = out->framesPlayed() + frames;
    EXPECT_TRUE(waitMedia([&] { return out->framesPlayed() >= until; }));
    // Taken together: played total first, so the samples reach at least that far.
    uint64_t played = out->framesPlayed();
    return {out->heard(), played};
  }
  // RMS of the last 100 ms heard.
  double recentLevel() {
    auto out = output();
    return out ? out->level(static_cast<size_t>(out->format().sampleRate / 10)) : 0;
  }
};

TEST_F(CloudMediaE2ETest, TheDigitalHumanIsSeenAndHeardAndTheKitsCameraAndMicrophoneArrive) {
  dhsim::SimulatorOptions options;
  options.roomOptions.media = true;
  startSim(std::move(options));
  settings->resolutionWidth = kWidth;
  settings->resolutionHeight = kHeight;
  settings->usingVideo = true;
  bringUp();

  // Frames of the asked size, decoded by the kit.
  ASSERT_TRUE(waitMedia([&] {
    auto remote = remoteView();
    auto frame = remote ? remote->lastFrame() : std::nullopt;
    return frame && frame->width() == kWidth && frame->height() == kHeight;
  })) << "no frame of "
      << kWidth << "x" << kHeight;
  EXPECT_EQ(remoteView()->videoSize(), (platform::Size{kWidth, kHeight}));

  // The service receives the kit's camera at 640x480 and its microphone's tone.
  ASSERT_TRUE(waitMedia([&] {
    auto got = sim->receivedMedia();
    return got.cameraFrames >= 5 && got.micLevelDb > -40;
  })) << "camera frames "
      << sim->receivedMedia().cameraFrames << ", microphone " << sim->receivedMedia().micLevelDb
      << " dBFS";
  EXPECT_EQ(sim->receivedMedia().cameraWidth, 640);
  EXPECT_EQ(sim->receivedMedia().cameraHeight, 480);

  // Before the question the digital human is silent.
  ASSERT_TRUE(waitMedia([&] { return output() != nullptr; }));
  auto out = output();
  const size_t channels = static_cast<size_t>(out->format().channels);
  const size_t rate = static_cast<size_t>(out->format().sampleRate);
  EXPECT_LT(recentLevel(), 30.0);

  // The answer's TEXT_QUERY message arrives; within a second of audio played after it, the
  // speech is heard.
  view->textQuery(std::optional<std::string>("q-1"), std::optional<std::string>("你好"));
  ASSERT_TRUE(waitUntil([&] { return !host->messagesWithAction("TEXT_QUERY").empty(); }));
  const uint64_t answered = out->framesPlayed();
  auto [heard, played] = playOn(rate);
  const uint64_t firstHeard = played - heard.size() / channels;
  ASSERT_LE(firstHeard, answered) << "the kept samples no longer reach back to the answer";
  bool audible = false;
  for (size_t block = 0; block < 50 && !audible; ++block) {
    size_t from = static_cast<size_t>(answered - firstHeard) + block * rate / 50;
    audible = rms(heard, channels, from, rate / 50) > 1000;  // about -30 dBFS
  }
  EXPECT_TRUE(audible) << "no speech within a second of the answer";

  // While it speaks, the mouth moves from frame to frame; the hair above it stays as it is.
  const auto mouth = dhsim::AvatarFace::mouthArea(kWidth, kHeight);
  const dhsim::AvatarFace::Area hair{mouth.x, kHeight / 5, mouth.width, mouth.height};
  std::optional<platform::Image> previous;
  uint64_t previousCount = 0;
  double mouthMoved = 0, hairMoved = 0;
  int pairs = 0;
  waitMedia([&] {
    auto remote = remoteView();
    uint64_t count = remote->renderedFrames();
    if (count == previousCount) return false;
    auto frame = remote->lastFrame();
    if (previous && count == previousCount + 1 && frame->width() == previous->width() &&
        frame->height() == previous->height()) {
      mouthMoved = std::max(mouthMoved, difference(*previous, *frame, mouth));
      hairMoved = std::max(hairMoved, difference(*previous, *frame, hair));
      ++pairs;
    }
    previous = frame;
    previousCount = count;
    return pairs >= 20;
  });
  EXPECT_GE(pairs, 20);
  EXPECT_GT(mouthMoved, 4.0) << "the mouth did not move";
  EXPECT_LT(hairMoved, mouthMoved / 4) << hairMoved << " vs " << mouthMoved;

  // The speaker switched off: silence is heard while the digital human speaks on.
  room().say(
      "The quick brown fox jumps over the lazy dog, again and again and again, for a good "
      "while longer than this test listens.");
  ASSERT_TRUE(waitMedia([&] { return recentLevel() > 1000; }));
  view->subscribeAudio(false);
  ASSERT_TRUE(waitMedia([&] { return out->muted(); }));
  auto [mutedHeard, mutedPlayed] = playOn(rate / 5);
  (void)mutedPlayed;
  EXPECT_EQ(rms(mutedHeard, channels, mutedHeard.size() / channels - rate / 10, rate / 10), 0.0);
  view->subscribeAudio(true);
  EXPECT_TRUE(waitMedia([&] { return !out->muted() && recentLevel() > 1000; }));

  // The microphone muted: the service hears silence from the kit, then the tone again.
  view->mute(true);
  EXPECT_TRUE(waitMedia([&] { return sim->receivedMedia().micLevelDb < -60; }))
      << sim->receivedMedia().micLevelDb;
  view->mute(false);
  EXPECT_TRUE(waitMedia([&] { return sim->receivedMedia().micLevelDb > -40; }))
      << sim->receivedMedia().micLevelDb;
}

}  // namespace
}  // namespace cloude2e
