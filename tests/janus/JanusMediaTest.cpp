// Real media through Debian's Janus in a network namespace. The digital human is a webrtcbin
// peer of the test publishing a known pattern (a solid colour and a tone); the kit's network
// room subscribes to it and decodes the right size, colour and sound. The kit publishes the
// frames its external capture hands in and the platform microphone; a viewer peer subscribed
// to the kit's feed decodes them, and muting stops what it receives. The digital human
// unpublishing, leaving and coming back is followed by the kit (one "unpublished" report, a
// fresh subscription), and logging out frees the kit's feed. One numeric and one string-id
// room. Also: a subscriber start that Janus refuses, and a server announcing an address where
// it is not, found at the host app's fixed media server address. Callbacks arrive on the
// room's and the engine's threads.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "korvu/net/GstMediaEngine.h"
#include "platform/RunLoop.h"
#include "platform/headless/HeadlessAudioOutput.h"
#include "tests/janus/JanusFixture.h"
#include "testsupport/FakeMediaEngine.h"
#include "testsupport/JanusPeer.h"

namespace janustest {
namespace {

using korvu::RtcStreamInfo;
using platform::headless::HeadlessAudioOutput;
using testsupport::GstPeer;
using testsupport::JanusPeer;

constexpr int64_t kUser = 1001;
constexpr int64_t kFeed = 4242;
// The digital human's pattern and the kit's camera colour (0xRRGGBB).
constexpr uint32_t kHumanColour = 0x2080e0;
constexpr uint32_t kCameraColour = 0x60c030;

bool near(int a, int b) { return std::abs(a - b) <= 24; }
bool hasColour(const platform::Image& image, uint32_t rgb) {
  auto px = testsupport::pixelAt(image, image.width() / 2, image.height() / 2);
  return near(px.r, (rgb >> 16) & 0xff) && near(px.g, (rgb >> 8) & 0xff) && near(px.b, rgb & 0xff);
}

// The room's listener, remote video listener and the external capture the room asks for: the
// capture hands the room's frame sink to the test's camera.
class MediaRecorder : public RoomRecorder,
                      public korvu::RTCRemoteVideoViewDelegate,
                      public korvu::KorvuVideoCaptureFactory,
                      public korvu::KorvuVideoCaptureDevice,
                      public std::enable_shared_from_this<MediaRecorder> {
 public:
  void remoteVideoView(korvu::RTCRemoteVideoView*, platform::Size size) override {
    add([&] { sizes.push_back(size); });
  }
  std::shared_ptr<korvu::KorvuVideoCaptureDevice> korvu_create(const std::string&) override {
    return std::shared_ptr<korvu::KorvuVideoCaptureDevice>(shared_from_this(), this);
  }
  void korvu_destroy(std::shared_ptr<korvu::KorvuVideoCaptureDevice>) override {}
  void korvu_allocateAndStart(std::shared_ptr<korvu::KorvuVideoCaptureClientDelegate> c) override {
    std::lock_guard lock(sinkMutex);
    sink = std::move(c);
  }
  void korvu_stopAndDeAllocate() override {
    std::lock_guard lock(sinkMutex);
    sink.reset();
  }
  int32_t korvu_startCapture() override { return -1; }
  int32_t korvu_stopCapture() override { return -1; }

  std::shared_ptr<korvu::KorvuVideoCaptureClientDelegate> currentSink() {
    std::lock_guard lock(sinkMutex);
    return sink;
  }

  std::vector<platform::Size> sizes;  // under mutex

 private:
  std::mutex sinkMutex;
  std::shared_ptr<korvu::KorvuVideoCaptureClientDelegate> sink;
};

// 640x480 frames of one colour into the room's frame sink at the camera's own pace (30 fps),
// on a thread of its own, until destroyed.
class Camera {
 public:
  explicit Camera(std::shared_ptr<MediaRecorder> recorder) : recorder_(std::move(recorder)) {
    auto pixels = std::make_shared<platform::Image::Buffer>(640 * 480 * 4);
    for (size_t i = 0; i < pixels->size(); i += 4) {
      (*pixels)[i] = kCameraColour & 0xff;
      (*pixels)[i + 1] = (kCameraColour >> 8) & 0xff;
      (*pixels)[i + 2] = (kCameraColour >> 16) & 0xff;
      (*pixels)[i + 3] = 0xff;
    }
    image_ = *platform::Image::create(640, 480, 640 * 4, platform::PixelFormat::BGRX8, pixels);
    thread_ = std::thread([this] {
      for (int64_t n = 0; !stop_ && n < 30 * 120; ++n) {
        if (auto sink = recorder_->currentSink()) sink->onIncomingCapturedData(image_, {n, 30});
        std::this_thread::sleep_for(std::chrono::milliseconds(33));  // the camera's own pace
      }
    });
  }
  ~Camera() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<MediaRecorder> recorder_;
  platform::Image image_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct RoomCase {
  const char* name;
  const char* room;
  bool stringIds;
  friend void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }
};

class JanusMediaTest : public JanusFixture, public ::testing::WithParamInterface<RoomCase> {
 protected:
  void SetUp() override {
    if (!korvu::net::GstMediaEngine::available()) {
      GTEST_SKIP() << "GStreamer WebRTC elements not installed";
    }
    loop = platform::RunLoop::create(platform::RunLoop::ClockKind::Virtual);
    platform::RunLoop::setMain(loop);
  }
  void TearDown() override {
    camera.reset();
    if (room) room->logoutRtcRoom();
    room.reset();
    platform::RunLoop::setMain(nullptr);
  }

  // The kit's room in the server's room with audio, video, external capture and the remote
  // view; ICE on the host end of the namespace's link (Janus gathers only inside). `name`:
  // the room, empty for the case's; `made`: a room object already made (and set up) instead.
  void loginKit(korvu::net::NetRoomOptions options = {}, std::string name = "",
                std::shared_ptr<korvu::net::NetRoom> made = nullptr) {
    if (name.empty()) name = GetParam().room;
    options.localAddresses = {janus.hostAddress()};
    room = made ? made : std::make_shared<korvu::net::NetRoom>("app", "", recorder, options);
    auto settings = std::make_shared<korvu::RtcParameterSettings>();
    settings->hasAudio = settings->hasVideo = true;
    settings->isEnableExternalCapturer = true;
    for (int type : {0, 4, 9, 10, 15, 17, 18, 29, 31, 41}) room->setParamSettings(settings, type);
    room->setVideoCaptureFactory(recorder);
    view = korvu::RTCRemoteVideoView::initWithDelegate(recorder);
    room->setRemoteDisplay(view);
    room->setSignalServerUrlWithSSL(signalServer(), 0, false);
    room->loginRtcRoomWithRoomName(name, kUser, "digitalhuman");
  }

  // The digital human (feed kFeed) publishes its pattern.
  std::unique_ptr<JanusPeer> humanJoins() {
    auto human = std::make_unique<JanusPeer>(janus);
    GstPeer::Pattern pattern;  // 720x1280 and a tone
    pattern.argb = 0xff000000u | kHumanColour;
    EXPECT_TRUE(human->publish(kFeed, "digital human", pattern)) << human->error();
    return human;
  }

  bool waitUntil(const std::function<bool()>& done) { return loop->runUntil(done, 60s); }
  bool eventCountIs(int64_t type, int64_t user, int count) {
    return recorder->waitFor([&] { return recorder->countEvent(type, user) >= count; }, 60s);
  }
  // The kit's view has decoded `frames` frames more than `from` and hears the tone.
  bool kitSeesAndHears(uint64_t from, uint64_t frames = 5) {
    return waitUntil([&] {
      auto out = HeadlessAudioOutput::latest();
      return view->renderedFrames() >= from + frames && out && out->level(4800) > 500;
    });
  }

  // `snapshot()` notes what the viewer has received and returns a check of whether nothing
  // (or only silence) came since; true once a check holds over a second of the kit's decoding.
  bool becomesQuiet(const std::function<std::function<bool()>()>& snapshot) {
    for (int round = 0; round < 20; ++round) {
      auto quiet = snapshot();
      const uint64_t shown = view->renderedFrames();
      if (!waitUntil([&] { return view->renderedFrames() > shown + 30; })) return false;
      if (quiet()) return true;
    }
    return false;
  }

  std::shared_ptr<platform::RunLoop> loop;
  std::shared_ptr<MediaRecorder> recorder = std::make_shared<MediaRecorder>();
  std::shared_ptr<korvu::RTCRemoteVideoView> view;
  std::shared_ptr<korvu::net::NetRoom> room;
  std::unique_ptr<Camera> camera;
};

TEST_P(JanusMediaTest, SubscribesTheDigitalHumanPublishesCameraAndMicrophoneMuteAndLogout) {
  START_JANUS({.room = GetParam().room, .stringIds = GetParam().stringIds});
  auto human = humanJoins();
  if (HasFailure()) return;
  loginKit();
  ASSERT_TRUE(eventCountIs(korvu::RTC_ROOM_EVENTS_USER_JOINED, kFeed, 1));
  room->subsribeStreaming(korvu::UserIdList{kFeed});
  room->publishStreaming();
  camera = std::make_unique<Camera>(recorder);

  // The digital human, decoded: its size, its colour, its tone through the audio output.
  ASSERT_TRUE(kitSeesAndHears(0)) << janus.logTail();
  auto frame = view->lastFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width(), 720);
  EXPECT_EQ(frame->height(), 1280);
  EXPECT_TRUE(hasColour(*frame, kHumanColour));
  {
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->sizes, (std::vector<platform::Size>{{720, 1280}}));
  }

  // The kit's camera and microphone, as a viewer of its feed receives them.
  ASSERT_TRUE(eventCountIs(korvu::RTC_ROOM_EVENTS_SENDING_MEDIA_OK, kUser, 1));
  JanusPeer viewer(janus);
  ASSERT_TRUE(viewer.subscribe(kUser)) << viewer.error();
  GstPeer& seen = viewer.media();
  ASSERT_TRUE(waitUntil([&] { return seen.videoFrames() >= 5 && seen.audioLevel() > 500; }));
  auto sent = seen.lastFrame();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->width(), 640);
  EXPECT_EQ(sent->height(), 480);
  EXPECT_TRUE(hasColour(*sent, kCameraColour));

  // Muted: the microphone's tone is gone (silence, or nothing at all), then the camera's
  // frames. What is already on its way may still arrive; the kit's own decoding of the digital
  // human serves as the clock.
  room->muteMicphone(true);
  EXPECT_TRUE(becomesQuiet([&] {
    const uint64_t audio = seen.audioBuffers();
    return [&seen, audio] { return seen.audioBuffers() == audio || seen.audioLevel() < 50; };
  }));
  room->muteCamera();
  EXPECT_TRUE(becomesQuiet([&] {
    const uint64_t video = seen.videoFrames();
    return [&seen, video] { return seen.videoFrames() == video; };
  }));

  // Logout frees the feed and the session; the others stay.
  room->logoutRtcRoom();
  ASSERT_TRUE(recorder->waitFor(
      [&] { return recorder->hasState(korvu::RTC_SIGNAL_CHANNEL_STATS_CLOSED); }, 60s));
  EXPECT_TRUE(participantsBecome([](auto& ids) { return !contains(ids, std::to_string(kUser)); }));
  EXPECT_TRUE(sessionsBecome(2));  // the digital human's and the viewer's
}

TEST_P(JanusMediaTest, UnpublishLeaveAndReturnOfTheDigitalHuman) {
  START_JANUS({.room = GetParam().room, .stringIds = GetParam().stringIds});
  auto human = humanJoins();
  if (HasFailure()) return;
  loginKit();
  ASSERT_TRUE(eventCountIs(korvu::RTC_ROOM_EVENTS_USER_JOINED, kFeed, 1));
  room->subsribeStreaming(korvu::UserIdList{kFeed});
  ASSERT_TRUE(kitSeesAndHears(0)) << janus.logTail();

  // Unpublished: reported once, the frames stop.
  ASSERT_TRUE(human->unpublish()) << human->error();
  ASSERT_TRUE(recorder->waitFor(
      [&] { return recorder->countStream(RtcStreamInfo::Change::Unpublished, kFeed) >= 1; }, 60s));
  const uint64_t shown = view->renderedFrames();
  // Then it leaves; by its "leaving" every "unpublished" Janus had for it has arrived.
  human->leave();
  ASSERT_TRUE(eventCountIs(korvu::RTC_ROOM_EVENTS_USER_LEAVING, kFeed, 1));
  {
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->countStream(RtcStreamInfo::Change::Unpublished, kFeed), 1);
  }
  EXPECT_LE(view->renderedFrames(), shown + 2);

  // It comes back: a new subscription (not a duplicate) decodes it again.
  human = humanJoins();
  if (HasFailure()) return;
  ASSERT_TRUE(eventCountIs(korvu::RTC_ROOM_EVENTS_USER_JOINED, kFeed, 2));
  const uint64_t before = view->renderedFrames();
  room->subsribeStreaming(korvu::UserIdList{kFeed});
  ASSERT_TRUE(kitSeesAndHears(before)) << janus.logTail();
  EXPECT_TRUE(hasColour(*view->lastFrame(), kHumanColour));
  std::lock_guard lock(recorder->mutex);
  EXPECT_FALSE(recorder->hasEvent(korvu::RTC_ROOM_EVENTS_SUBSRIBE_DUPLICATE_FAIL));
  EXPECT_TRUE(recorder->errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Rooms, JanusMediaTest,
                         ::testing::Values(RoomCase{"Numeric", "1234", false},
                                           RoomCase{"StringIds", "dh-lobby", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace janustest

namespace janustest {
namespace {

class JanusMediaEdgeTest : public JanusMediaTest {};

// A subscription whose "start" Janus refuses (here an answer without ICE or DTLS): the error
// with Janus's own code, and the subscription is gone on both sides, so asking again starts a
// new one instead of being taken for a duplicate.
TEST_F(JanusMediaEdgeTest, AFailedStartIsReportedWithItsCodeAndDetached) {
  START_JANUS({});
  auto human = humanJoins();
  if (HasFailure()) return;
  korvu::net::NetRoomOptions options;
  testsupport::FakeMediaEngine::install(options);  // answers with a stand-in SDP
  loginKit(options, "1234");
  ASSERT_TRUE(eventCountIs(korvu::RTC_ROOM_EVENTS_USER_JOINED, kFeed, 1));
  ASSERT_TRUE(sessionsBecome(2));
  // The digital human's handle, the kit's publisher and the spare handle the kit keeps for its
  // first subscription; a failed subscription leaves the first two.
  ASSERT_TRUE(handlesBecome(3));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    room->subsribeStreaming(korvu::UserIdList{kFeed});
    ASSERT_TRUE(eventCountIs(korvu::RTC_ROOM_EVENTS_SUBSRIBE_FAIL, kFeed, attempt));
    EXPECT_TRUE(handlesBecome(2));
  }
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->errors, (std::vector<int32_t>{465, 465}));
  EXPECT_FALSE(recorder->hasEvent(korvu::RTC_ROOM_EVENTS_SUBSRIBE_DUPLICATE_FAIL));
}

// The real engine, noting the server's SDP texts and candidates as the room hands them in.
class NotingEngine : public korvu::net::MediaEngine {
 public:
  explicit NotingEngine(std::vector<std::string> localAddresses) {
    platform::gst::IceSettings ice;
    ice.localAddresses = std::move(localAddresses);
    engine_ = std::make_unique<korvu::net::GstMediaEngine>(ice);
  }
  std::string remote() {
    std::lock_guard lock(mutex_);
    return remote_;
  }

  void setListener(Listener l) override { engine_->setListener(std::move(l)); }
  void createPublisherOffer(bool a, bool v, SdpDone d) override {
    engine_->createPublisherOffer(a, v, std::move(d));
  }
  void setPublisherAnswer(const std::string& sdp, Done d) override {
    note(sdp);
    engine_->setPublisherAnswer(sdp, std::move(d));
  }
  void setPublisherSending(bool a, bool v) override { engine_->setPublisherSending(a, v); }
  void closePublisher() override { engine_->closePublisher(); }
  void answerSubscriberOffer(uint64_t feed, const std::string& sdp, SdpDone d) override {
    note(sdp);
    engine_->answerSubscriberOffer(feed, sdp, std::move(d));
  }
  void closeFeed(uint64_t feed) override { engine_->closeFeed(feed); }
  std::optional<korvu::net::VideoSize> remoteVideoSize(uint64_t feed) const override {
    return engine_->remoteVideoSize(feed);
  }
  void addRemoteCandidate(uint64_t peer, unsigned mline, const std::string& c) override {
    note("a=" + c + "\r\n");
    engine_->addRemoteCandidate(peer, mline, c);
  }
  void setRemoteView(std::shared_ptr<korvu::RTCRemoteVideoView> v) override {
    engine_->setRemoteView(std::move(v));
  }
  void setSpeakerMuted(bool m) override { engine_->setSpeakerMuted(m); }
  void setLoudSpeaker(bool l) override { engine_->setLoudSpeaker(l); }
  std::shared_ptr<korvu::KorvuVideoCaptureClientDelegate> frameSink() override {
    return engine_->frameSink();
  }
  uint64_t capturedFrames() const override { return engine_->capturedFrames(); }
  void startMicrophone(int32_t rate, AudioChunk e) override {
    engine_->startMicrophone(rate, std::move(e));
  }
  void stopMicrophone() override { engine_->stopMicrophone(); }
  void close() override { engine_->close(); }

 private:
  void note(const std::string& text) {
    std::lock_guard lock(mutex_);
    remote_ += text;
  }
  std::unique_ptr<korvu::net::GstMediaEngine> engine_;
  std::mutex mutex_;
  std::string remote_;
};

// A server that announces an address where it is not (behind NAT): the host app's fixed media
// server address is where the kit looks for it as well, and the digital human is decoded.
TEST_F(JanusMediaEdgeTest, TheFixedMediaServerAddressIsTriedForTheServersCandidates) {
  START_JANUS({.announceHostAddress = true});
  auto human = humanJoins();
  if (HasFailure()) return;
  korvu::net::NetRoomOptions options;
  std::atomic<NotingEngine*> engine{nullptr};
  const std::string host = janus.hostAddress();
  options.mediaEngine = [&engine, host]() -> std::unique_ptr<korvu::net::MediaEngine> {
    auto made = std::make_unique<NotingEngine>(std::vector{host});
    engine = made.get();
    return made;
  };
  room = std::make_shared<korvu::net::NetRoom>("app", "", recorder, options);
  room->setMediaServerIp(janus.address());
  loginKit(options, "1234", room);
  ASSERT_TRUE(eventCountIs(korvu::RTC_ROOM_EVENTS_USER_JOINED, kFeed, 1));
  room->subsribeStreaming(korvu::UserIdList{kFeed});
  ASSERT_TRUE(kitSeesAndHears(0)) << janus.logTail();
  const std::string remote = engine.load()->remote();
  EXPECT_NE(remote.find(" " + janus.hostAddress() + " "), std::string::npos) << remote;
  EXPECT_NE(remote.find(" " + janus.address() + " "), std::string::npos) << remote;
}

}  // namespace
}  // namespace janustest
