// Shared fixture of the RTC view tests: a virtual-clock main loop, the recording fake room, an
// app that may use microphone and camera, a settable signalling socket state, and listeners
// that record what the view reports.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/rtc/DigitalHumanRtcView.h"
#include "core/util/DHLogger.h"
#include "platform/AppInfo.h"
#include "platform/RunLoop.h"
#include "platform/headless/HeadlessAppInfo.h"
#include "testsupport/FakeKorvuRoom.h"
#include "testsupport/LogCapture.h"
#include "testsupport/MediaGrant.h"

namespace rtctest {

using tavelin::DHError;
using tavelin::DigitalHumanRtcView;
using tavelin::Json;
using tavelin::RtcParams;
using tavelin::RtcSettings;
using tavelin::RtcStatus;

// Records the internal events as "code" or "code:description".
class RecordingRtcListener : public tavelin::DigitalHumanRtcInternalDelegate {
 public:
  // An error is appended as domain/code/message, so a refused microphone is recorded as
  // "2:rtc异常/15004/启动rtc失败，没有音频权限", while an event without an error is just its number, such as
  // "4".
  void onDigitalHumanRtcEvent(int32_t event, const std::optional<DHError>& obj) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(obj ? std::to_string(event) + ":" + obj->domain + "/" +
                                std::to_string(obj->code) + "/" + obj->message
                          : std::to_string(event));
  }
  // Returns a copy made under the lock, so a test can walk the list while further events arrive.
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Records what reaches the public listener, as "name(arguments)".
class RecordingRtcDelegate : public tavelin::DigitalHumanRtcDelegate {
 public:
  void onRoomEventUpdate(const korvu::RtcRoomEvent& event) override {
    add("onRoomEventUpdate(" + std::to_string(event.rtcRoomEventType) + ")");
  }
  void onPeerConnectStateUpdateWithType(int32_t type, int32_t stats) override {
    add("onPeerConnectStateUpdateWithType(" + std::to_string(type) + ", " + std::to_string(stats) +
        ")");
  }
  void onPeerConnectStateUpdate(int64_t state) override {
    add("onPeerConnectStateUpdate(" + std::to_string(state) + ")");
  }
  void onErrorInfoUpdate(int32_t code) override {
    add("onErrorInfoUpdate(" + std::to_string(code) + ")");
  }
  void onTextMessageArrival(const std::string& message) override {
    add("onTextMessageArrival(" + message + ")");
  }
  void remoteVideoView(korvu::RTCRemoteVideoView*, platform::Size size) override {
    // The size is cut to whole numbers, so a 720 by 1280 video is recorded as
    // "remoteVideoView(720x1280)".
    add("remoteVideoView(" + std::to_string(static_cast<int>(size.width)) + "x" +
        std::to_string(static_cast<int>(size.height)) + ")");
  }
  void onAudioRecord(std::span<const uint8_t> data, int32_t sampleRate, int32_t channels,
                     int32_t bitDepth, uint32_t type) override {
    add("onAudioRecord(" + std::to_string(data.size()) + ", " + std::to_string(sampleRate) + ", " +
        std::to_string(channels) + ", " + std::to_string(bitDepth) + ", " + std::to_string(type) +
        ")");
  }
  void onCameraRecord(const platform::Image& image) override {
    add("onCameraRecord(" + image.description() + ")");
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  // The callbacks build their text first and take the lock only to append it. The network room
  // calls back on threads of its own, so an unlocked append could race with calls() on the test's
  // thread.
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class RtcViewTest : public ::testing::Test {
 protected:
  // The view works on the process-wide RtcStatus, so that is reset before anything else. The main
  // loop, room factory and app are installed before a test creates its view; creation is left to
  // the test, which may first change settings, permissions or host parameters.
  void SetUp() override {
    RtcStatus::resetStatus();
    loop = platform::RunLoop::create(platform::RunLoop::ClockKind::Virtual);
    platform::RunLoop::setMain(loop);
    fake = testsupport::FakeKorvuRoomFactory::install();
    app = testsupport::installAppWithMediaGranted();
    // The callback captures this fixture, so TearDown() has to clear it before the fixture is
    // destroyed.
    DigitalHumanRtcView::setWebSocketStatusSource([this] { return wsState.load(); });
    settings = RtcSettings::create();
    settings->hasAudio = true;
    settings->hasVideo = true;
  }

  // The view goes first, while the factory, the app and the main loop are still installed, and the
  // loop then runs whatever is left in its queue. Only after that are the shared hooks taken away,
  // the main loop last.
  void TearDown() override {
    view.reset();
    loop->runUntilIdle();
    DigitalHumanRtcView::setWebSocketStatusSource(nullptr);
    // A held resolver captures a local of the test body, so it must not stay installed for the
    // next test.
    DigitalHumanRtcView::setHostResolver(nullptr);
    testsupport::FakeKorvuRoomFactory::uninstall();
    platform::AppInfo::setShared(nullptr);
    RtcStatus::resetStatus();
    platform::RunLoop::setMain(nullptr);
  }

  // The service's answer to CONNECT.
  static std::shared_ptr<RtcParams> serviceParams() {
    // clientId and feedId are the two users that joinAndShow() brings in. udpDomain is already a
    // numeric address, so login() sets the media server before the loop runs, which the first
    // login test depends on.
    return RtcParams::initWithDictionary(Json{
        {"sessionId", "s-1"},
        {"rtcServerUrl", "wss://rtc.example.com:8989/janus"},
        {"appId", "app"},
        {"roomName", "room-1"},
        {"clientId", "1001"},
        {"clientToken", "tok"},
        {"feedId", "2002"},
        {"rtcExternalInfo", {{"udpDomain", "127.0.0.1"}}},
    });
  }

  // A view with both listeners set, not yet logged in.
  void createView(std::shared_ptr<RtcParams> hostParams = nullptr) {
    view = DigitalHumanRtcView::initWithFrame({0, 0, 360, 640}, settings, std::move(hostParams));
    // A failed assertion here returns from createView() only; the calling test goes on.
    ASSERT_TRUE(view);
    view->setRtcDelegate(listener);
    view->setDelegate(publicListener);
    // Delivers what was held back until a listener was set, such as permission errors, before the
    // test acts.
    loop->runUntilIdle();
  }

  // A logged-in view whose room has been created and the login step run.
  std::shared_ptr<testsupport::FakeKorvuRoom> loginView(
      std::shared_ptr<RtcParams> params = serviceParams()) {
    // A test that needs host parameters calls createView() itself beforehand. An existing view is
    // reused, so calling this again logs the same view in once more.
    if (!view) createView();
    view->login(std::move(params));
    // A media server given by name is looked up off the main thread; the login goes on when
    // the answer is back on the main loop.
    loop->runUntil([&] { return !view->getRtcStatus()->connecting; });
    // The wait above ends as soon as connecting is cleared; this runs what is still queued at that
    // point.
    loop->runUntilIdle();
    return fake->lastRoom();
  }

  // The digital human joins and its video shows.
  void joinAndShow(const std::shared_ptr<testsupport::FakeKorvuRoom>& room) {
    room->raiseRoomEvent(101, 1001, "me");
    room->raiseRoomEvent(102, 2002, "dh");
    // 720 by 1280 has the 9:16 shape of the 360 by 640 view, at twice its size in both directions.
    room->raiseVideoSize(720, 1280);
    loop->runUntilIdle();
  }

  std::string info(const std::string& message) const {
    return std::string("KORVU-DH-LOG-") + message;
  }
  std::string err(const std::string& message) const {
    return std::string("KORVU-DH-ERROR-") + message;
  }

  // Declared first, hence constructed before SetUp() runs and destroyed after the other members,
  // the view included.
  testsupport::LogCapture logs;
  std::shared_ptr<platform::RunLoop> loop;
  std::shared_ptr<testsupport::FakeKorvuRoomFactory> fake;
  std::shared_ptr<platform::HeadlessAppInfo> app;
  // With 1 the network-room tests expect a re-login after a fault; with 3 they expect the view to
  // wait for the socket.
  std::atomic<int64_t> wsState{1};
  std::shared_ptr<RtcSettings> settings;
  // The fixture holds its own reference, so the recorded events stay readable whatever the view
  // does with the listener.
  std::shared_ptr<RecordingRtcListener> listener = std::make_shared<RecordingRtcListener>();
  std::shared_ptr<RecordingRtcDelegate> publicListener = std::make_shared<RecordingRtcDelegate>();
  std::shared_ptr<DigitalHumanRtcView> view;
};

}  // namespace rtctest
