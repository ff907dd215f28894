// Shared fixture of the cloud view unit tests: a virtual-clock main loop, the fake signalling
// socket and RTC room, an app that may use microphone and camera, a window to attach the view
// to, and a listener that records what the view reports.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/OmbrelView.h"
#include "core/rtc/DigitalHumanRtcView.h"
#include "core/rtc/RtcStatus.h"
#include "core/session/DigitalHumanView.h"
#include "core/signalling/DigitalHumanClient.h"
#include "core/util/DHJsonUtil.h"
#include "core/widget/DHWidgetWebView.h"
#include "platform/AppInfo.h"
#include "platform/Image.h"
#include "platform/ImageView.h"
#include "platform/RunLoop.h"
#include "platform/Window.h"
#include "platform/headless/HeadlessAppInfo.h"
#include "platform/headless/HeadlessWebView.h"
#include "testsupport/FakeKorvuRoom.h"
#include "testsupport/FakeWebSocket.h"
#include "testsupport/LogCapture.h"
#include "testsupport/MediaGrant.h"

namespace cloudtest {

using ombrel::OmbrelSettings;
using ombrel::OmbrelView;
using tavelin::DHEventObject;
using tavelin::Json;

// Records the cloud events as "code" or "code:value" (value: the object's description), and
// the optional callbacks as "name(argument)".
class RecordingOmbrelDelegate : public ombrel::OmbrelDelegate {
 public:
  void onOmbrelEventUpdate(int32_t event, const DHEventObject& obj) override {
    std::lock_guard<std::mutex> lock(mutex_);
    objects.push_back(obj);
    events_.push_back(obj.isAbsent() ? std::to_string(event)
                                     : std::to_string(event) + ":" + obj.description());
  }
  void onMessage(const std::string& message) override { add("onMessage(" + message + ")"); }
  void onNetworkStatus(int64_t status) override {
    add("onNetworkStatus(" + std::to_string(status) + ")");
  }
  void onMeidaStatus(int64_t state) override {
    add("onMeidaStatus(" + std::to_string(state) + ")");
  }
  void onCommand(const Json& content) override { add("onCommand(" + content.dump() + ")"); }
  void onCameraRecord(const platform::Image& image) override {
    add("onCameraRecord(" + std::to_string(image.width()) + ")");
  }

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    calls_.clear();
    objects.clear();
  }
  std::vector<DHEventObject> objects;

 private:
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> calls_;
};

// The service's CONNECT reply: room parameters as JSON text in "body".
inline const std::string kConnectReply =
    R"({"action":"CONNECT","code":0,"body":"{\"sessionId\":\"s1\",)"
    R"(\"rtcServerUrl\":\"ws://127.0.0.1:9/janus\",\"appId\":\"rtc\",)"
    R"(\"roomName\":\"room-1\",\"clientId\":\"1001\",\"clientToken\":\"ct-secret\",)"
    R"(\"feedId\":\"2002\",\"rtcExternalInfo\":{\"udpDomain\":\"127.0.0.1\"}}"})";

class CloudViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tavelin::RtcStatus::resetStatus();
    loop = platform::RunLoop::create(platform::RunLoop::ClockKind::Virtual);
    platform::RunLoop::setMain(loop);
    fakeRoom = testsupport::FakeKorvuRoomFactory::install();
    app = testsupport::installAppWithMediaGranted();
    settings = OmbrelSettings::create();
    // Nothing listens there: the widget page never loads by itself, the tests drive it.
    settings->widgetUrl = "http://127.0.0.1:9/cloud/mobile/widget";
    settings->webSocketUrl = "ws://service.test/cloud/digital-human-demonstration";
    window = platform::Window::create({0, 0, 400, 800});
    listener = std::make_shared<RecordingOmbrelDelegate>();
  }

  void TearDown() override {
    if (view) view->destroy();
    view.reset();
    window.reset();
    loop->runUntilIdle();
    testsupport::FakeKorvuRoomFactory::uninstall();
    platform::AppInfo::setShared(nullptr);
    tavelin::RtcStatus::resetStatus();
    platform::RunLoop::setMain(nullptr);
  }

  // Creates the view with the fixture's settings and attaches it to the window.
  void attach() {
    view = OmbrelView::initWithFrame({0, 0, 400, 800}, settings, nullptr);
    view->delegate = listener;
    window->addSubview(view);
    loop->runUntilIdle();
  }
  // Opens the signalling socket (the client sends CONNECT).
  void openSocket() {
    ASSERT_TRUE(sockets.last());
    sockets.last()->raiseOpened();
    loop->runUntilIdle();
  }
  // Opens the socket and answers CONNECT with room parameters: the RTC view logs into the fake
  // room (10002, 10003).
  void answerConnect() {
    openSocket();
    sockets.last()->raiseText(kConnectReply);
    loop->runUntilIdle();
  }
  // The digital human's video shows in the fake room: the session reports 10004.
  void showVideo() {
    ASSERT_TRUE(fakeRoom->lastRoom());
    fakeRoom->lastRoom()->raiseVideoSize(720, 1280);
    loop->runUntilIdle();
  }
  // The binary frames sent over the signalling socket, in order.
  std::vector<std::vector<uint8_t>> sentBinaries() const {
    std::vector<std::vector<uint8_t>> out;
    if (!sockets.last()) return out;
    for (const auto& frame : sockets.last()->sent())
      if (frame.binary) out.push_back(frame.data);
    return out;
  }
  std::shared_ptr<platform::headless::HeadlessWebView> page() const {
    if (!view || !view->widgetWebview) return nullptr;
    return std::dynamic_pointer_cast<platform::headless::HeadlessWebView>(
        view->widgetWebview->webview);
  }
  // Scripts the view had the widget page evaluate, in order.
  std::vector<std::string> scripts() const {
    auto p = page();
    return p ? p->evaluatedScripts() : std::vector<std::string>{};
  }
  // The envelopes sent over the signalling socket after CONNECT, parsed.
  std::vector<Json> sentEnvelopes() const {
    std::vector<Json> out;
    if (!sockets.last()) return out;
    for (const auto& text : sockets.last()->sentTexts()) {
      Json j = Json::parse(text, nullptr, false);
      if (j.is_object() && j.value("action", "") != "CONNECT" &&
          j.value("action", "") != "HEART_BEAT") {
        out.push_back(j);
      }
    }
    return out;
  }
  void event(int32_t code, const DHEventObject& obj = {}) {
    view->onDigitalHumanEventUpdate(code, obj);
  }
  void widget(const std::string& text) { view->handleReceiveMessage(Json(text)); }

  std::shared_ptr<platform::RunLoop> loop;
  testsupport::FakeWebSocketFactory sockets;
  std::shared_ptr<testsupport::FakeKorvuRoomFactory> fakeRoom;
  std::shared_ptr<platform::HeadlessAppInfo> app;
  std::shared_ptr<OmbrelSettings> settings;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<RecordingOmbrelDelegate> listener;
  std::shared_ptr<OmbrelView> view;
};

}  // namespace cloudtest
