// The recording fake room: call records, events raised on other threads, external capture.
#include <gtest/gtest.h>

#include <thread>

#include "korvu/KorvuRtcRoomApi.h"
#include "testsupport/FakeKorvuRoom.h"

namespace {

// Exercises the fake room through the public room API, then looks at what the fake recorded or
// raises callbacks from it. Calls made on the room end up as text lines in the fake, while events,
// states and sizes raised on the fake travel back to the listener. The listener also acts as
// capture factory and capture device, so one object sees both directions. The fixture installs the
// fake factory before a test creates its room and removes it afterwards.
class Listener : public korvu::KorvuRtcRoomDelegate,
                 public korvu::RTCRemoteVideoViewDelegate,
                 public korvu::KorvuVideoCaptureFactory,
                 public korvu::KorvuVideoCaptureDevice {
 public:
  // Type and thread id are pushed under one lock, so the same index in both vectors describes the
  // same event.
  void onRoomEventUpdate(const korvu::RtcRoomEvent& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event.rtcRoomEventType);
    threads.push_back(std::this_thread::get_id());
  }
  void onPeerConnectStateUpdateWithType(int32_t type, int32_t stats) override {
    // The mutex is needed because the fake may raise callbacks on a thread other than the test's.
    std::lock_guard lock(mutex);
    // Packs both values into one number, for example type 2 with 203 becomes 2203.
    states.push_back(type * 1000 + stats);
  }
  void onPeerConnectStateUpdate(int32_t) override {}
  void onStreamInfoUpdate(const korvu::RtcStreamInfo&) override {}
  void onErrorInfoUpdate(int32_t) override {}
  void onEngineStatisticsInfo(const korvu::RtcEngineStatistics&) override {}
  void remoteVideoView(korvu::RTCRemoteVideoView*, platform::Size size) override {
    std::lock_guard lock(mutex);
    sizes.push_back(size);
  }
  std::shared_ptr<korvu::KorvuVideoCaptureDevice> korvu_create(const std::string&) override {
    // The aliasing constructor returns a pointer to this object that shares ownership with the
    // shared field. While that field is empty, the result still points here but keeps nothing
    // alive.
    return std::shared_ptr<korvu::KorvuVideoCaptureDevice>(shared, this);
  }
  void korvu_destroy(std::shared_ptr<korvu::KorvuVideoCaptureDevice>) override {}
  void korvu_allocateAndStart(std::shared_ptr<korvu::KorvuVideoCaptureClientDelegate> c) override {
    // Stored weakly, so the listener does not extend the life of the sink it was handed.
    sink = c;
  }
  void korvu_stopAndDeAllocate() override { sink.reset(); }
  int32_t korvu_startCapture() override { return -1; }
  int32_t korvu_stopCapture() override { return -1; }

  std::shared_ptr<void> shared;
  std::weak_ptr<korvu::KorvuVideoCaptureClientDelegate> sink;
  std::mutex mutex;
  std::vector<int64_t> events;
  std::vector<std::thread::id> threads;
  std::vector<int32_t> states;
  std::vector<platform::Size> sizes;
};

class KorvuFakeRoomTest : public ::testing::Test {
 protected:
  // Must run before a test calls initSDKWithAppID, because lastRoom() can only return a room that
  // this factory made.
  void SetUp() override { factory = testsupport::FakeKorvuRoomFactory::install(); }
  void TearDown() override { testsupport::FakeKorvuRoomFactory::uninstall(); }
  std::shared_ptr<testsupport::FakeKorvuRoomFactory> factory;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
};

TEST_F(KorvuFakeRoomTest, RecordsCallsInOrderWithArguments) {
  auto room = korvu::KorvuRtcRoomApi::initSDKWithAppID("app", "tok", listener);
  auto settings = std::make_shared<korvu::RtcParameterSettings>();
  room->setParamSettings(settings, 41);
  room->setVideoCaptureFactory(listener);
  room->setSignalServerUrlWithSSL("127.0.0.1:80", 0, true);
  room->loginRtcRoomWithRoomName("r1", 1001, "digitalhuman");
  // An absent list is recorded as nil, which keeps it distinct from an explicit list such as [7,
  // 9].
  room->stopSubscribeStreaming(std::nullopt);
  room->subsribeStreaming(korvu::UserIdList{7, 9});
  room->setRemoteAudioPlayState(0, 0);
  // The whole list is compared, so an extra, missing or reordered call fails the test, including
  // the initial initSDKWithAppID entry.
  std::vector<std::string> want{"initSDKWithAppID(app, tok)",
                                "setParamSettings(41)",
                                "setVideoCaptureFactory(set)",
                                "setSignalServerUrlWithSSL(127.0.0.1:80, 0, true)",
                                "loginRtcRoomWithRoomName(r1, 1001, digitalhuman)",
                                "stopSubscribeStreaming(nil)",
                                "subsribeStreaming([7, 9])",
                                "setRemoteAudioPlayState(0, 0)"};
  auto fake = factory->lastRoom();
  ASSERT_TRUE(fake);
  EXPECT_EQ(fake->calls(), want);
  EXPECT_EQ(factory->calls(), want);
  EXPECT_EQ(fake->settings(), settings);
  EXPECT_EQ(fake->count("setParamSettings"), 1u);

  // This call is static and has no room, so its record is looked up in the factory's list.
  korvu::KorvuRtcRoomApi::injectLogCallBack([](const std::string&) {}, 1);
  EXPECT_EQ(factory->calls().back(), "injectLogCallBack(1)");
  korvu::KorvuRtcRoomApi::injectLogCallBack({}, 1);
}

TEST_F(KorvuFakeRoomTest, RaisesEventsStatesAndSizesOnAnyThread) {
  auto room = korvu::KorvuRtcRoomApi::initSDKWithAppID("app", "tok", listener);
  auto fake = factory->lastRoom();
  // Video sizes reach the listener through this view's delegate, not through the room delegate.
  auto remote = korvu::RTCRemoteVideoView::initWithDelegate(listener);
  room->setRemoteDisplay(remote);
  fake->raiseRoomEvent(101, 1001);
  // The vectors are read right after this call without a lock or a wait, so the callback must have
  // finished by the time it returns.
  testsupport::FakeKorvuRoom::onRoomThread([&] {
    fake->raiseRoomEvent(102, 1000);
    fake->raiseConnectState(2, 203);
    EXPECT_TRUE(fake->raiseVideoSize(720, 1280));
    fake->raiseVideoSize(720, 1280);  // unchanged: not reported again
    fake->raiseVideoSize(1280, 720);
  });
  EXPECT_EQ(listener->events, (std::vector<int64_t>{101, 102}));
  EXPECT_EQ(listener->threads[0], std::this_thread::get_id());
  EXPECT_NE(listener->threads[1], std::this_thread::get_id());
  EXPECT_EQ(listener->states, (std::vector<int32_t>{2203}));
  // Three raised sizes give two reports: 720x1280, then nothing for the repeat, then 1280x720.
  ASSERT_EQ(listener->sizes.size(), 2u);
  EXPECT_EQ(listener->sizes[0], (platform::Size{720, 1280}));
  EXPECT_EQ(listener->sizes[1], (platform::Size{1280, 720}));
}

TEST_F(KorvuFakeRoomTest, DrivesExternalCaptureThroughTheFactory) {
  listener->shared = listener;  // korvu_create hands out the listener itself
  auto room = korvu::KorvuRtcRoomApi::initSDKWithAppID("app", "tok", listener);
  auto fake = factory->lastRoom();
  // Without a capture factory there is no device to start, so the call reports false.
  EXPECT_FALSE(fake->startExternalCapture());
  room->setVideoCaptureFactory(listener);
  ASSERT_TRUE(fake->startExternalCapture());
  auto sink = listener->sink.lock();
  ASSERT_TRUE(sink);
  // Two BGRA pixels of 4 bytes make a row of 8 bytes, and two rows make the 16 bytes supplied.
  auto image = platform::Image::copyPixels(std::vector<uint8_t>(16).data(), 2, 2, 8,
                                           platform::PixelFormat::BGRA8);
  ASSERT_TRUE(image);
  sink->onIncomingCapturedData(*image, {1, 30});
  EXPECT_EQ(fake->capturedFrames(), 1u);
  EXPECT_EQ(fake->lastFrameTime(), (korvu::KorvuMediaTime{1, 30}));
  // Gives up the test's own strong reference, so the expiry check below does not depend on it.
  sink.reset();
  fake->stopExternalCapture();
  EXPECT_TRUE(listener->sink.expired());
  // Breaks the ownership cycle made at the start, where the listener held a shared pointer to
  // itself and could not be freed.
  listener->shared.reset();
}

}  // namespace
