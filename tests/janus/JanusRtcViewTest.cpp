// The RTC view over the network room against Debian's Janus: a session that Janus times out
// starts the view's own room recovery (logout, a new login 2 s later on the virtual clock), and
// the new login is in the room again, as Janus reports it.
#include "core/rtc/DigitalHumanRtcView.h"
#include "korvu/KorvuRtcRoomFactory.h"
#include "platform/Camera.h"
#include "platform/headless/HeadlessCamera.h"
#include "tests/janus/JanusFixture.h"
#include "tests/rtc/RtcViewFixture.h"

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

}  // namespace
}  // namespace janustest
