// The RTC view over the network room against the simulator's room on loopback: the login, the
// digital human joining, the subscription, the video size and DH_RTC_OPEN, camera frames, and
// the recovery after each injected room fault (re-logins 2 s apart on the virtual clock, the
// give-up event). The room calls back on its own threads; the test waits on the main loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "core/capture/DHExternalCameraVideoCapture.h"
#include "korvu/KorvuRtcRoomFactory.h"
#include "korvu/net/NetRoom.h"
#include "korvu/net/NetRoomFactory.h"
#include "platform/headless/HeadlessCamera.h"
#include "sim/RoomServer.h"
#include "tests/rtc/RtcViewFixture.h"
#include "testsupport/FakeMediaEngine.h"
#include "testsupport/MediaGrant.h"

namespace rtctest {
namespace {

using dhsim::RoomRecord;
using dhsim::RoomServer;
using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

constexpr uint64_t kFeed = 4242;

// The public listener, also noting whether room callbacks came on the main thread.
class ThreadNotingDelegate : public RecordingRtcDelegate {
 public:
  void onRoomEventUpdate(const korvu::RtcRoomEvent& event) override {
    if (platform::RunLoop::isMainThread()) ++onMain;
    RecordingRtcDelegate::onRoomEventUpdate(event);
  }
  void remoteVideoView(korvu::RTCRemoteVideoView* view, platform::Size size) override {
    if (platform::RunLoop::isMainThread()) ++onMain;
    RecordingRtcDelegate::remoteVideoView(view, size);
  }
  std::atomic<int> onMain{0};
};

class RtcViewNetRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RtcStatus::resetStatus();
    loop = platform::RunLoop::create(platform::RunLoop::ClockKind::Virtual);
    platform::RunLoop::setMain(loop);
    // The network room; the simulator's room answers with stand-in SDP, so no real media.
    korvu::net::NetRoomOptions options;
    testsupport::FakeMediaEngine::install(options);
    korvu::KorvuRtcRoomFactory::setFactory(std::make_shared<korvu::net::NetRoomFactory>(options));
    app = testsupport::installAppWithMediaGranted();
    camera = platform::HeadlessCamera::create();
    camera->setPacing(platform::HeadlessCameraDevice::Pacing::Manual);
    platform::Camera::setShared(camera);
    DigitalHumanRtcView::setWebSocketStatusSource([this] {
      if (!platform::RunLoop::isMainThread()) statusReadOffMain = true;
      return wsState.load();
    });
    ASSERT_TRUE(server.start());
    server.addRoom("room-1", kFeed);
    settings = RtcSettings::create();
    settings->hasAudio = true;
    settings->hasVideo = true;
    view = DigitalHumanRtcView::initWithFrame({0, 0, 360, 640}, settings, nullptr);
    ASSERT_TRUE(view);
    view->setRtcDelegate(listener);
    view->setDelegate(publicListener);
  }

  void TearDown() override {
    if (view) {
      view->logout();
      loop->runUntilIdle();
      view.reset();
    }
    loop->runUntilIdle();
    server.stop();
    DigitalHumanRtcView::setWebSocketStatusSource(nullptr);
    platform::Camera::setShared(nullptr);
    platform::AppInfo::setShared(nullptr);
    RtcStatus::resetStatus();
    platform::RunLoop::setMain(nullptr);
    EXPECT_FALSE(statusReadOffMain) << "the socket state was read off the main thread";
  }

  std::shared_ptr<RtcParams> params() const {
    return RtcParams::initWithDictionary(Json{
        {"sessionId", "s-1"},
        {"rtcServerUrl", "ws://127.0.0.1:" + std::to_string(server.port()) + "/janus"},
        {"appId", "app"},
        {"roomName", "room-1"},
        {"clientId", "1001"},
        {"clientToken", "tok"},
        {"feedId", std::to_string(kFeed)},
    });
  }

  size_t count(const std::string& event) const {
    auto events = listener->events();
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  }
  // Runs the main loop until the internal event has been sent `n` times.
  bool waitForEvent(const std::string& event, size_t n = 1) {
    return loop->runUntil([&] { return count(event) >= n; });
  }
  bool waitForRecords(RoomRecord::Kind kind, size_t n) {
    return loop->runUntil([&] { return server.records(kind).size() >= n; });
  }
  // Logged in, the digital human subscribed and shown.
  void loginAndShow() {
    view->login(params());
    ASSERT_TRUE(waitForEvent("0"));
    loop->runUntilIdle();
  }
  bool calledWith(const std::string& call) const {
    auto calls = publicListener->calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  testsupport::LogCapture logs;
  std::shared_ptr<platform::RunLoop> loop;
  std::shared_ptr<platform::HeadlessAppInfo> app;
  std::shared_ptr<platform::HeadlessCamera> camera;
  std::atomic<int64_t> wsState{1};
  std::atomic<bool> statusReadOffMain{false};
  RoomServer server;
  std::shared_ptr<RtcSettings> settings;
  std::shared_ptr<RecordingRtcListener> listener = std::make_shared<RecordingRtcListener>();
  std::shared_ptr<ThreadNotingDelegate> publicListener = std::make_shared<ThreadNotingDelegate>();
  std::shared_ptr<DigitalHumanRtcView> view;
};

TEST_F(RtcViewNetRoomTest, JoinsSubscribesTheDigitalHumanAndShowsIt) {
  loginAndShow();
  EXPECT_EQ(listener->events(), (Calls{"4", "0"}));
  auto joins = server.records(RoomRecord::Kind::Join);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].room, "room-1");
  EXPECT_EQ(joins[0].id, 1001u);
  EXPECT_EQ(joins[0].display, "digitalhuman");
  EXPECT_EQ(joins[0].token, "tok");
  auto subs = server.records(RoomRecord::Kind::Subscribe);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].feed, kFeed);
  EXPECT_EQ(view->subscribeUserIds(), (DigitalHumanRtcView::UserIds{4242}));
  EXPECT_TRUE(view->getRtcStatus()->enableSubscribe);

  // The room's callbacks came on its own threads and were passed on there.
  EXPECT_TRUE(calledWith("onRoomEventUpdate(101)"));
  EXPECT_TRUE(calledWith("onRoomEventUpdate(102)"));
  // The size is reported when the engine has read it, on a thread of its own.
  ASSERT_TRUE(loop->runUntil([&] { return calledWith("remoteVideoView(720x1280)"); }));
  EXPECT_EQ(publicListener->onMain.load(), 0);
  EXPECT_TRUE(
      logs.has("KORVU-DH-LOG-RTC-remoteVideoView: 数字人启动成功, width: 720.000000, "
               "height: 1280.000000"));

  // The video fills the 9:16 view exactly; a 16:9 video is centred and cropped at the sides.
  auto remote = view->remoteVideoView();
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->videoView()->frame(), (platform::Rect{0, 0, 360, 640}));
  server.setVideoSize(1280, 720);
  ASSERT_TRUE(loop->runUntil([&] { return calledWith("remoteVideoView(1280x720)"); }));
  loop->runUntilIdle();
  const float width = 640.0f / 720.0f * 1280.0f;
  EXPECT_EQ(remote->videoView()->frame(), (platform::Rect{(360.0f - width) * 0.5f, 0, width, 640}));

  // The re-applied choices publish the microphone and camera once and keep the mute.
  ASSERT_TRUE(waitForRecords(RoomRecord::Kind::Publish, 1));
  EXPECT_EQ(server.records(RoomRecord::Kind::Publish).size(), 1u);
  EXPECT_TRUE(view->hasPublish);
  EXPECT_TRUE(waitForRecords(RoomRecord::Kind::Configure, 1));
}

TEST_F(RtcViewNetRoomTest, CameraFramesReachTheRoomAndTheListener) {
  loginAndShow();
  // Publishing started external capture: the room asked the view for the camera.
  ASSERT_TRUE(loop->runUntil([&] { return view->externalCameraVideoCapture() != nullptr; }));
  auto capture = view->externalCameraVideoCapture();
  EXPECT_EQ(capture->fps(), 30);
  ASSERT_TRUE(loop->runUntil([&] { return capture->enable() && capture->rtcVideoDelegate(); }));
  ASSERT_TRUE(loop->runUntil([&] { return camera->frontCamera()->isStreaming(); }));
  EXPECT_EQ(camera->deliverFrames(3), 3u);
  ASSERT_TRUE(loop->runUntil([&] { return capture->frameCount() >= 3; }));
  auto room = std::dynamic_pointer_cast<korvu::net::NetRoom>(view->getKorvuRtcRoom());
  ASSERT_TRUE(room);
  EXPECT_EQ(room->capturedFrames(), 3u);
  auto calls = publicListener->calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.rfind("onCameraRecord(", 0) == 0; }),
            3);

  // Pausing switches capture off and sends DH_RTC_CLOSE; resuming switches it back on.
  view->pause(true);
  EXPECT_FALSE(capture->enable());
  EXPECT_FALSE(camera->frontCamera()->isStreaming());
  view->pause(false);
  EXPECT_TRUE(capture->enable());
  EXPECT_TRUE(camera->frontCamera()->isStreaming());
  EXPECT_EQ(count("3"), 2u);
}

// One injected fault and what the view does about it, the socket being open.
struct FaultCase {
  const char* name;
  std::function<void(RoomServer&, DigitalHumanRtcView&)> inject;
  bool relogin;         // else DH_RTC_FAILED with `failure`
  const char* failure;  // the error of DH_RTC_FAILED
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class RtcViewNetRoomFaultTest : public RtcViewNetRoomTest,
                                public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RtcViewNetRoomFaultTest, LeadsToTheRecovery) {
  const auto& c = GetParam();
  loginAndShow();
  listener->clear();
  c.inject(server, *view);
  if (!c.relogin) {
    ASSERT_TRUE(waitForEvent(std::string("1:rtc异常/15003/") + c.failure));
    loop->advance(5s);
    EXPECT_EQ(server.records(RoomRecord::Kind::Join).size(), 1u);
    EXPECT_EQ(view->reconnectCount, 0);
    return;
  }
  // The room is left at once (DH_RTC_CLOSE) and joined again 2 seconds later.
  ASSERT_TRUE(waitForEvent("3"));
  EXPECT_EQ(view->reconnectCount, 1);
  EXPECT_FALSE(view->getKorvuRtcRoom());
  loop->advance(2s - 1ms);
  EXPECT_FALSE(view->getKorvuRtcRoom());
  loop->advance(1ms);
  EXPECT_TRUE(view->getKorvuRtcRoom());
  ASSERT_TRUE(waitForEvent("0"));
  EXPECT_EQ(listener->events(), (Calls{"3", "4", "0"}));
  EXPECT_EQ(server.records(RoomRecord::Kind::Join).size(), 2u);
  EXPECT_EQ(view->reconnectCount, 0);
  EXPECT_EQ(logs.count("KORVU-DH-LOG-RTC-reconnect，webSocket状态正常，开始重连rtc"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RtcViewNetRoomFaultTest,
    ::testing::Values(
        FaultCase{"hangup", [](RoomServer& s, DigitalHumanRtcView&) { s.hangUp(); }, false,
                  "rtc启动超过2次"},
        FaultCase{"sessionTimeout", [](RoomServer& s, DigitalHumanRtcView&) { s.sessionTimeout(); },
                  true, ""},
        FaultCase{"publishError", [](RoomServer& s, DigitalHumanRtcView&) { s.publishError(); },
                  true, ""},
        FaultCase{"remoteMediaFails",
                  [](RoomServer& s, DigitalHumanRtcView& v) {
                    s.setRemoteMediaOperationFails(true);
                    v.getKorvuRtcRoom()->setRemoteVideoPlayState(1, kFeed);
                  },
                  true, ""},
        FaultCase{"signalFails", [](RoomServer& s, DigitalHumanRtcView&) { s.failSignal(); }, true,
                  ""},
        FaultCase{"connectionDropped",
                  [](RoomServer& s, DigitalHumanRtcView&) { s.dropConnections(); }, true, ""},
        FaultCase{"mediaFails", [](RoomServer& s, DigitalHumanRtcView&) { s.failMedia(); }, true,
                  ""}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(RtcViewNetRoomTest, TwoFailedReloginsGiveUp) {
  loginAndShow();
  listener->clear();
  server.setRefuseUpgrades(true);  // every re-login fails its signalling channel
  server.sessionTimeout();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(waitForEvent("3", static_cast<size_t>(attempt)));
    EXPECT_EQ(view->reconnectCount, attempt);
    loop->advance(2s);
  }
  ASSERT_TRUE(waitForEvent("1:rtc异常/15003/rtc启动失败"));
  EXPECT_EQ(listener->events(), (Calls{"3", "4", "3", "4", "1:rtc异常/15003/rtc启动失败"}));
  EXPECT_TRUE(logs.has("KORVU-DH-ERROR-RTC-reconnect error超过2次，开始重连webSocket"));
  loop->advance(5s);
  EXPECT_EQ(count("4"), 2u);
}

TEST_F(RtcViewNetRoomTest, FailureWhileTheSocketIsDownWaitsForTheSocket) {
  loginAndShow();
  listener->clear();
  wsState = 3;
  server.sessionTimeout();
  ASSERT_TRUE(loop->runUntil([&] {
    return logs.has("KORVU-DH-ERROR-RTC-reconnect，webSocket状态：3，等待webSocket重连，跳过");
  }));
  loop->advance(3s);
  EXPECT_TRUE(listener->events().empty());
  EXPECT_EQ(server.records(RoomRecord::Kind::Join).size(), 1u);
  EXPECT_TRUE(view->getKorvuRtcRoom());
}

TEST_F(RtcViewNetRoomTest, LogoutLeavesTheRoom) {
  loginAndShow();
  view->logout();
  loop->runUntilIdle();
  EXPECT_FALSE(view->getKorvuRtcRoom());
  EXPECT_FALSE(view->remoteVideoView());
  EXPECT_FALSE(view->getRtcStatus()->enableSubscribe);
  ASSERT_TRUE(waitForRecords(RoomRecord::Kind::Destroy, 1));
  ASSERT_TRUE(waitForRecords(RoomRecord::Kind::Disconnected, 1));
  EXPECT_EQ(count("3"), 1u);
}

}  // namespace
}  // namespace rtctest
