// The media engine against a webrtcbin peer over loopback, without a room server: the test
// carries SDP and candidates between them. The subscription decodes the peer's pattern (size and
// colour) and tone, plays it through the platform audio output and stays silent while muted;
// the publisher sends the camera frames handed to its frame sink and the platform microphone,
// and sends silence and no video once switched off; a slow view misses frames instead of
// holding up decoding.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "korvu/net/GstMediaEngine.h"
#include "platform/RunLoop.h"
#include "platform/headless/HeadlessAudioOutput.h"
#include "testsupport/GstPeer.h"

namespace {

using korvu::net::GstMediaEngine;
using korvu::net::MediaEngine;
using platform::headless::HeadlessAudioOutput;
using testsupport::GstPeer;
using namespace std::chrono_literals;

// Drives one engine and one peer through an offer and answer, then keeps exchanging their
// candidates until the media counters show what a test expects. The engine's listener queues its
// candidates under the fixture's mutex, and each poll of pumpUntil() empties that queue into the
// peer and hands the peer's candidates back. Descriptions therefore have to be set first, through
// subscribe() or the publisher offer, and waits that depend on media have to go through
// pumpUntil().
constexpr uint64_t kFeed = 4242;

// Lossy video coding and colour conversion shift values a little, so each channel may be off by
// 24: for 0x80 (128), 104 to 152 pass.
bool near(int a, int b) { return std::abs(a - b) <= 24; }

class SizeRecorder : public korvu::RTCRemoteVideoViewDelegate {
 public:
  void remoteVideoView(korvu::RTCRemoteVideoView*, platform::Size size) override {
    std::unique_lock lock(mutex);
    // Stored before the wait, so the size can be read while the callback is held. The wait gives
    // up the mutex, which lets taken() and release() run meanwhile.
    sizes.push_back(size);
    // A slow host view: holds the delivery thread until released.
    cv.wait(lock, [&] { return !hold; });
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    cv.notify_all();
  }
  std::vector<platform::Size> taken() {
    std::lock_guard lock(mutex);
    return sizes;
  }
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by mutex; a test sets it directly and release() clears it.
  bool hold = false;
  std::vector<platform::Size> sizes;
};

class GstMediaEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp() early with engine and sizes still null. TearDown() runs all the
    // same, hence its null checks.
    if (!GstMediaEngine::available()) GTEST_SKIP() << "GStreamer WebRTC elements not installed";
    loop = platform::RunLoop::create(platform::RunLoop::ClockKind::Virtual);
    platform::RunLoop::setMain(loop);
    platform::gst::IceSettings ice;
    ice.localAddresses = {"127.0.0.1"};
    engine = std::make_unique<GstMediaEngine>(ice);
    MediaEngine::Listener l;
    // The callback may run while the test thread drains the queue, so both sides take the mutex.
    l.candidate = [this](uint64_t p, unsigned mline, const std::string& c) {
      std::lock_guard lock(mutex);
      candidates.push_back({p, mline, c});
    };
    engine->setListener(l);
  }
  void TearDown() override {
    if (sizes) sizes->release();  // a held view would keep the delivery thread from ending
    // The listener uses mutex and candidates, which are declared after engine and so are destroyed
    // before it. Closing here comes while they still exist.
    if (engine) engine->close();
  }

  // Moves the candidates gathered so far to the other side.
  void trickle(uint64_t peerId) {
    std::vector<Cand> mine;
    {
      std::lock_guard lock(mutex);
      // Swapping keeps the lock short: the engine can queue new candidates while these are being
      // handed over.
      mine.swap(candidates);
    }
    for (auto& c : mine) peer.addCandidate(c.mline, c.candidate);
    // peerId names the engine's side of the connection: kFeed for a subscription,
    // MediaEngine::kPublisher for publishing.
    for (auto& c : peer.takeCandidates()) engine->addRemoteCandidate(peerId, c.mline, c.candidate);
  }
  bool pumpUntil(uint64_t peerId, const std::function<bool()>& done) {
    return loop->runUntil(
        [&] {
          // Runs on each poll, before the condition is checked, so candidates found late still
          // reach the other side.
          trickle(peerId);
          return done();
        },
        90s);
  }

  // The peer offers its pattern as feed kFeed; the engine answers; media flows.
  void subscribe(const GstPeer::Pattern& pattern) {
    sizes = std::make_shared<SizeRecorder>();
    view = korvu::RTCRemoteVideoView::initWithDelegate(sizes);
    // The view is in place before the offer is made, so the first decoded frame already has
    // somewhere to go.
    engine->setRemoteView(view);
    peer.offer(pattern);
    ASSERT_TRUE(loop->runUntil([&] { return peer.localSdp().has_value(); }, 20s));
    std::mutex m;
    std::optional<std::string> answer;
    bool answered = false;
    // The callback can also deliver no SDP, so answered marks its arrival separately; the wait
    // ends either way and the assertion after it tells the two apart.
    engine->answerSubscriberOffer(kFeed, *peer.localSdp(), [&](std::optional<std::string> sdp) {
      std::lock_guard lock(m);
      answer = std::move(sdp);
      answered = true;
    });
    ASSERT_TRUE(loop->runUntil(
        [&] {
          std::lock_guard lock(m);
          return answered;
        },
        20s));
    ASSERT_TRUE(answer);
    peer.setAnswer(*answer);
  }

  struct Cand {
    uint64_t peer;
    unsigned mline;
    std::string candidate;
  };
  std::shared_ptr<platform::RunLoop> loop;
  std::unique_ptr<GstMediaEngine> engine;
  GstPeer peer;
  std::mutex mutex;
  std::vector<Cand> candidates;
  std::shared_ptr<SizeRecorder> sizes;
  std::shared_ptr<korvu::RTCRemoteVideoView> view;
};

TEST_F(GstMediaEngineTest, SubscriptionDecodesThePatternAndPlaysTheToneUntilMuted) {
  GstPeer::Pattern pattern;  // 720x1280, colour 0x2080e0
  subscribe(pattern);
  // The output is looked up on each poll because there may be none until playback starts.
  ASSERT_TRUE(pumpUntil(kFeed, [&] {
    auto out = HeadlessAudioOutput::latest();
    return view->renderedFrames() >= 5 && out && out->level(4800) > 500;
  }));
  auto frame = view->lastFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width(), 720);
  EXPECT_EQ(frame->height(), 1280);
  auto px = testsupport::pixelAt(*frame, 360, 640);
  EXPECT_TRUE(near(px.r, 0x20) && near(px.g, 0x80) && near(px.b, 0xe0))
      << px.r << " " << px.g << " " << px.b;
  // At least five frames were rendered but one size is expected: the view reports a size when it
  // changes, not per frame.
  EXPECT_EQ(sizes->taken(), (std::vector<platform::Size>{{720, 1280}}));
  EXPECT_EQ(engine->remoteVideoSize(kFeed), (korvu::net::VideoSize{720, 1280}));

  auto out = HeadlessAudioOutput::latest();
  engine->setSpeakerMuted(true);
  const uint64_t muted0 = out->mutedFrames();
  // More than 9600 muted frames, twice the 4800 given to level(), let the tone from before the
  // mute pass before the level is read.
  ASSERT_TRUE(pumpUntil(kFeed, [&] { return out->mutedFrames() > muted0 + 9600; }));
  EXPECT_EQ(out->level(4800), 0.0);
  engine->setSpeakerMuted(false);
  ASSERT_TRUE(pumpUntil(kFeed, [&] { return out->level(4800) > 500; }));

  engine->closeFeed(kFeed);
  EXPECT_FALSE(engine->remoteVideoSize(kFeed));
}

TEST_F(GstMediaEngineTest, ASlowViewMissesFramesWhileDecodingGoesOn) {
  GstPeer::Pattern pattern;
  pattern.width = 320;
  pattern.height = 240;
  subscribe(pattern);
  {
    std::lock_guard lock(sizes->mutex);
    // subscribe() has not trickled any candidates yet, so the hold is set before the first
    // pumpUntil() connects the two sides.
    sizes->hold = true;
  }
  // The first frame's size report blocks the view; audio keeps playing and frames are decoded.
  ASSERT_TRUE(pumpUntil(kFeed, [&] { return engine->droppedFrames() > 10; }));
  auto out = HeadlessAudioOutput::latest();
  ASSERT_TRUE(out);
  const uint64_t played = out->framesPlayed();
  ASSERT_TRUE(pumpUntil(kFeed, [&] { return out->framesPlayed() > played + 4800; }));
  // The one frame counted is the one whose size callback is still blocked; later frames were
  // dropped, not queued.
  EXPECT_EQ(view->renderedFrames(), 1u);
  sizes->release();
  ASSERT_TRUE(pumpUntil(kFeed, [&] { return view->renderedFrames() >= 3; }));
}

TEST_F(GstMediaEngineTest, PublisherSendsCameraFramesAndMicrophoneAndStopsWhenSwitchedOff) {
  std::atomic<int> chunks{0};
  // Starts true and can only turn false, so a single wrong chunk stays visible until the check at
  // the end.
  std::atomic<bool> chunkSizeOk{true};
  engine->startMicrophone(16000, [&](std::span<const uint8_t> pcm, int32_t rate) {
    ++chunks;
    if (pcm.size() != 640 || rate != 16000) chunkSizeOk = false;
  });
  std::mutex m;
  std::optional<std::string> offer;
  bool made = false;
  engine->createPublisherOffer(true, true, [&](std::optional<std::string> sdp) {
    std::lock_guard lock(m);
    offer = std::move(sdp);
    made = true;
  });
  ASSERT_TRUE(loop->runUntil(
      [&] {
        std::lock_guard lock(m);
        return made;
      },
      20s));
  ASSERT_TRUE(offer);
  auto lines = platform::gst::sdpMediaLines(*offer);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, "audio");
  EXPECT_EQ(lines[0].codecs.front(), "OPUS");
  EXPECT_EQ(lines[1].kind, "video");
  EXPECT_EQ(lines[1].codecs.front(), "VP8");
  EXPECT_EQ(lines[1].direction, "sendonly");
  peer.answer(*offer);
  ASSERT_TRUE(loop->runUntil([&] { return peer.localSdp().has_value(); }, 20s));
  engine->setPublisherAnswer(*peer.localSdp(), {});

  // A camera: 640x480 frames of one colour at 30 fps on a thread of its own.
  auto pixels = std::make_shared<platform::Image::Buffer>(640 * 480 * 4);
  for (size_t i = 0; i < pixels->size(); i += 4) {
    (*pixels)[i] = 0x30;      // blue
    (*pixels)[i + 1] = 0xc0;  // green
    (*pixels)[i + 2] = 0x60;  // red
    (*pixels)[i + 3] = 0xff;
  }
  // The stride is 640 * 4 = 2560 bytes without padding, and 480 rows fill the buffer exactly. Blue
  // comes first in memory, so swapped channels would show up in the pixel check below.
  auto image = platform::Image::create(640, 480, 640 * 4, platform::PixelFormat::BGRX8, pixels);
  ASSERT_TRUE(image);
  std::atomic<bool> stop{false};
  auto sink = engine->frameSink();
  std::thread camera([&] {
    // The cap of 1800 frames, about 59 s at 33 ms each, ends the thread even if stop is never set.
    for (int64_t n = 0; !stop && n < 30 * 60; ++n) {
      sink->onIncomingCapturedData(*image, {n, 30});
      std::this_thread::sleep_for(33ms);  // the camera's own pace
    }
  });
  auto stopCamera = [&] {
    stop = true;
    camera.join();
  };
  bool flowing = pumpUntil(MediaEngine::kPublisher,
                           [&] { return peer.videoFrames() >= 5 && peer.audioLevel() > 500; });
  // A failed assertion returns from the test, and destroying a std::thread that is still joinable
  // terminates the process, so the camera is joined first.
  if (!flowing) stopCamera();
  ASSERT_TRUE(flowing);
  auto frame = peer.lastFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width(), 640);
  EXPECT_EQ(frame->height(), 480);
  auto px = testsupport::pixelAt(*frame, 320, 240);
  EXPECT_TRUE(near(px.r, 0x60) && near(px.g, 0xc0) && near(px.b, 0x30))
      << px.r << " " << px.g << " " << px.b;
  EXPECT_GT(engine->capturedFrames(), 0u);
  EXPECT_GT(chunks.load(), 0);
  EXPECT_TRUE(chunkSizeOk);

  engine->setPublisherSending(false, false);
  uint64_t audio0 = peer.audioBuffers();
  // Audio buffers must keep arriving, only silent ones. The result is kept for later so that the
  // camera is stopped before it is checked.
  bool silent = pumpUntil(MediaEngine::kPublisher, [&] {
    return peer.audioBuffers() > audio0 + 25 && peer.audioLevel() < 50;
  });
  // Frames already in the pipeline may still arrive; then no more while the camera runs on.
  bool videoStopped = false;
  // Audio buffers serve as the clock: a round passes once more than 50 arrive without a new video
  // frame. Rounds that still catch leftover frames are repeated, up to 20 times.
  for (int round = 0; round < 20 && !videoStopped; ++round) {
    uint64_t video1 = peer.videoFrames();
    uint64_t audio1 = peer.audioBuffers();
    if (!pumpUntil(MediaEngine::kPublisher, [&] { return peer.audioBuffers() > audio1 + 50; }))
      break;
    videoStopped = peer.videoFrames() == video1;
  }
  stopCamera();
  EXPECT_TRUE(silent);
  EXPECT_TRUE(videoStopped);
}

TEST_F(GstMediaEngineTest, RefusedDescriptionsEndWithoutSdp) {
  struct Case {
    const char* name;
    std::string sdp;
  };
  // The first text does not parse as SDP; the second has session lines but no m= section to
  // answer.
  for (const Case& c : {Case{"not SDP", "hello"}, Case{"no media",
                                                       "v=0\r\no=- 0 0 IN IP4 "
                                                       "127.0.0.1\r\ns=-\r\nt=0 0\r\n"}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    std::atomic<bool> gotSdp{false};
    engine->answerSubscriberOffer(kFeed, c.sdp, [&](std::optional<std::string> sdp) {
      // Stored before calls is raised, so once the loop sees 1, gotSdp already holds the result.
      gotSdp = sdp.has_value();
      ++calls;
    });
    ASSERT_TRUE(loop->runUntil([&] { return calls.load() == 1; }, 20s));
    EXPECT_FALSE(gotSdp);
    // Both cases use kFeed, so the feed is closed before the next one offers it again.
    engine->closeFeed(kFeed);
  }
}

}  // namespace
