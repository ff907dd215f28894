// The RTC view over the network room against Debian's Janus: the digital human (a test peer
// publishing a pattern) shows in the view, and a viewer of the view's own feed receives the
// headless camera and microphone until the view mutes; a session that Janus times out starts
// the view's own room recovery (logout, a new login 2 s later on the virtual clock), and the
// new login is in the room again, as Janus reports it.
#include "core/rtc/DigitalHumanRtcView.h"
#include "korvu/KorvuRtcRoomFactory.h"
#include "korvu/net/GstMediaEngine.h"
#include "korvu/net/NetRoomFactory.h"
#include "platform/Camera.h"
#include "platform/headless/HeadlessCamera.h"
#include "tests/janus/JanusFixture.h"
#include "tests/rtc/RtcViewFixture.h"
#include "testsupport/JanusPeer.h"

#include <atomic>
#include <thread>

namespace janustest {
namespace {

using rtctest::RecordingRtcListener;
using tavelin::DigitalHumanRtcView;
using tavelin::Json;
using tavelin::RtcParams;
using tavelin::RtcSettings;
using tavelin::RtcStatus;

class JanusRtcViewTest : public JanusFixture {
 protected:
  void SetUp() override {
    RtcStatus::resetStatus();
    loop = platform::RunLoop::create(platform::RunLoop::ClockKind::Virtual);
    platform::RunLoop::setMain(loop);
    korvu::KorvuRtcRoomFactory::setFactory(nullptr);  // the network room
    app = testsupport::installAppWithMediaGranted();
    camera = platform::HeadlessCamera::create();
    camera->setPacing(platform::HeadlessCameraDevice::Pacing::Manual);
    platform::Camera::setShared(camera);
    DigitalHumanRtcView::setWebSocketStatusSource([] { return int64_t{1}; });  // open
    view = DigitalHumanRtcView::initWithFrame({0, 0, 360, 640}, RtcSettings::create(), nullptr);
    ASSERT_TRUE(view);
    view->setRtcDelegate(listener);
  }

  void TearDown() override {
    if (view) {
      view->logout();
      loop->runUntilIdle();
      view.reset();
    }
    loop->runUntilIdle();
    DigitalHumanRtcView::setWebSocketStatusSource(nullptr);
    korvu::KorvuRtcRoomFactory::setFactory(nullptr);
    platform::Camera::setShared(nullptr);
    platform::AppInfo::setShared(nullptr);
    RtcStatus::resetStatus();
    platform::RunLoop::setMain(nullptr);
  }

  std::shared_ptr<RtcParams> params() const {
    return RtcParams::initWithDictionary(Json{
        {"rtcServerUrl", "ws://" + signalServer() + "/janus"},
        {"appId", "app"},
        {"roomName", janus.options().room},
        {"clientId", "1001"},
        {"feedId", "4242"},
    });
  }
  bool inRoom() {
    auto ids = janus.participants();
    return ids && contains(*ids, "1001");
  }
  size_t count(const std::string& event) const {
    auto events = listener->events();
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  }

  testsupport::LogCapture logs;
  std::shared_ptr<platform::RunLoop> loop;
  std::shared_ptr<platform::HeadlessAppInfo> app;
  std::shared_ptr<platform::HeadlessCamera> camera;
  std::shared_ptr<RecordingRtcListener> listener = std::make_shared<RecordingRtcListener>();
  std::shared_ptr<DigitalHumanRtcView> view;
};

TEST_F(JanusRtcViewTest, SessionTimeoutStartsTheRoomRecovery) {
  START_JANUS({.sessionTimeoutSeconds = 1});
  view->login(params());
  ASSERT_TRUE(loop->runUntil([&] { return inRoom(); }));
  // Janus times the silent session out (the room's keepalive is 25 s apart): the view logs the
  // room out (DH_RTC_CLOSE) and logs in again 2 s later.
  ASSERT_TRUE(loop->runUntil([&] { return count("3") >= 1; }, std::chrono::seconds(20)));
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-RTC-reconnect，webSocket状态正常，开始重连rtc"));
  EXPECT_EQ(count("1"), 0u);  // no give-up yet
  ASSERT_TRUE(loop->runUntil([&] { return !inRoom(); }));
  loop->advance(std::chrono::seconds(2));
  EXPECT_TRUE(loop->runUntil([&] { return inRoom(); }));
}

TEST_F(JanusRtcViewTest, TheDigitalHumanShowsAndTheCameraAndMicrophoneReachAViewer) {
  if (!korvu::net::GstMediaEngine::available()) {
    GTEST_SKIP() << "GStreamer WebRTC elements not installed";
  }
  START_JANUS({});
  // The headless camera's frames at its own pace (30 fps) on a thread of their own.
  struct Pacer {
    explicit Pacer(std::shared_ptr<platform::HeadlessCamera> c)
        : thread([this, c] {
            for (int n = 0; !stop && n < 30 * 120; ++n) {
              delivered += c->deliverFrames(1);
              std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
          }) {}
    ~Pacer() {
      stop = true;
      thread.join();
    }
    std::atomic<bool> stop{false};
    std::atomic<size_t> delivered{0};
    std::thread thread;
  } pacer(camera);
  testsupport::JanusPeer human(janus);
  ASSERT_TRUE(human.publish(4242, "digital human", {})) << human.error();
  korvu::net::NetRoomOptions options;
  options.localAddresses = {janus.hostAddress()};
  korvu::KorvuRtcRoomFactory::setFactory(std::make_shared<korvu::net::NetRoomFactory>(options));
  auto settings = RtcSettings::create();
  settings->hasAudio = settings->hasVideo = true;
  view = DigitalHumanRtcView::initWithFrame({0, 0, 360, 640}, settings, nullptr);
  ASSERT_TRUE(view);
  view->setRtcDelegate(listener);
  view->login(params());
  // DH_RTC_OPEN once the digital human's video has its size.
  ASSERT_TRUE(loop->runUntil([&] { return count("0") >= 1; }, std::chrono::seconds(60)));
  ASSERT_TRUE(view->remoteVideoView());
  EXPECT_EQ(view->remoteVideoView()->videoSize(), (platform::Size{720, 1280}));
  view->mute(false);
  ASSERT_TRUE(loop->runUntil(
      [&] {
        auto ids = janus.publishers();
        return ids && contains(*ids, "1001");
      },
      std::chrono::seconds(60)));
  testsupport::JanusPeer viewer(janus);
  ASSERT_TRUE(viewer.subscribe(1001)) << viewer.error();
  auto& seen = viewer.media();
  ASSERT_TRUE(loop->runUntil([&] { return seen.videoFrames() >= 5 && seen.audioLevel() > 500; },
                             std::chrono::seconds(60)))
      << seen.videoFrames() << " frames, level " << seen.audioLevel() << " of "
      << seen.audioBuffers() << " audio buffers; delivered " << pacer.delivered << " captured "
      << std::dynamic_pointer_cast<korvu::net::NetRoom>(view->getKorvuRtcRoom())->capturedFrames();
  auto frame = seen.lastFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width(), 640);
  EXPECT_EQ(frame->height(), 480);
  // Muted: silence or nothing; frames of the digital human decoded meanwhile are the clock.
  view->mute(true);
  bool quiet = false;
  for (int round = 0; round < 20 && !quiet; ++round) {
    const uint64_t audio = seen.audioBuffers();
    const uint64_t shown = view->remoteVideoView()->renderedFrames();
    ASSERT_TRUE(
        loop->runUntil([&] { return view->remoteVideoView()->renderedFrames() > shown + 30; },
                       std::chrono::seconds(60)));
    quiet = seen.audioBuffers() == audio || seen.audioLevel() < 50;
  }
  EXPECT_TRUE(quiet);
}

}  // namespace
}  // namespace janustest
