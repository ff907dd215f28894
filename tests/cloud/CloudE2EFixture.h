// Fixture of the cloud view's end-to-end tests: the view against the simulator over loopback,
// with the real WebSocket backend, the network room (korvu/net) joining the simulator's own
// room server and the headless web view loading the simulator's widget page. Time is the
// virtual clock's; waiting for the network uses runUntil() with a safety limit.
//
// Main thread: the test's. The listener records from any thread under its lock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/OmbrelView.h"
#include "core/rtc/DigitalHumanRtcView.h"
#include "core/session/DigitalHumanView.h"
#include "core/util/DHJsonUtil.h"
#include "core/widget/DHWidgetWebView.h"
#include "korvu/KorvuRtcRoomFactory.h"
#include "platform/AppInfo.h"
#include "platform/Image.h"
#include "platform/ImageView.h"
#include "platform/RunLoop.h"
#include "platform/Window.h"
#include "platform/headless/HeadlessAppInfo.h"
#include "platform/headless/HeadlessWebView.h"
#include "sim/Simulator.h"
#include "testsupport/FakeMediaEngine.h"
#include "testsupport/LogCapture.h"
#include "testsupport/MediaGrant.h"

namespace cloude2e {

using ombrel::OmbrelSettings;
using ombrel::OmbrelView;
using tavelin::DHEventObject;
using tavelin::Json;

// What the host app hears: cloud events (code and object) and service messages.
class HostRecorder : public ombrel::OmbrelDelegate {
 public:
  void onOmbrelEventUpdate(int32_t event, const DHEventObject& obj) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, obj);
  }
  void onMessage(const std::string& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  }
  void onCameraRecord(const platform::Image&) override {
    std::lock_guard lock(mutex_);
    ++cameraFrames_;
  }

  std::vector<std::pair<int32_t, DHEventObject>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t count(int32_t event) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                             [&](const auto& e) { return e.first == event; }));
  }
  // Events of this code whose object is the JSON value `value`.
  size_t count(int32_t event, const Json& value) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const auto& e) {
      return e.first == event && e.second.isJson() && e.second.json() == value;
    }));
  }
  // Service messages whose "action" is `action`.
  std::vector<Json> messagesWithAction(const std::string& action) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& m : messages_) {
      Json j = Json::parse(m, nullptr, false);
      if (j.is_object() && j.value("action", "") == action) out.push_back(j);
    }
    return out;
  }
  // The same messages as the service sent them.
  std::vector<std::string> rawMessagesWithAction(const std::string& action) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& m : messages_) {
      Json j = Json::parse(m, nullptr, false);
      if (j.is_object() && j.value("action", "") == action) out.push_back(m);
    }
    return out;
  }
  int cameraFrames() const {
    std::lock_guard lock(mutex_);
    return cameraFrames_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int32_t, DHEventObject>> events_;
  std::vector<std::string> messages_;
  int cameraFrames_ = 0;
};

class CloudE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    tavelin::DigitalHumanRtcView::resetStatus();
    loop = platform::RunLoop::create(platform::RunLoop::ClockKind::Virtual);
    platform::RunLoop::setMain(loop);
    app = testsupport::installAppWithMediaGranted();
    // The simulator's room answers with stand-in SDP: its network rooms carry no media.
    testsupport::FakeMediaEngine::installForNetworkRooms();
    settings = OmbrelSettings::create();
    settings->appId = "app-1";
    settings->appKey = "key-secret-1";
    settings->token = "token-secret-1";
    settings->projectId = "project-1";
    window = platform::Window::create({0, 0, 400, 800});
    host = std::make_shared<HostRecorder>();
  }

  void TearDown() override {
    if (view) view->removeFromSuperview();
    view.reset();
    window.reset();
    loop->runUntilIdle();
    sim.reset();
    platform::AppInfo::setShared(nullptr);
    tavelin::DigitalHumanRtcView::resetStatus();
    korvu::KorvuRtcRoomFactory::setFactory(nullptr);
    platform::RunLoop::setMain(nullptr);
  }

  // Starts the simulator (with its own room) and points the settings at it.
  void startSim(dhsim::SimulatorOptions options = {}) {
    sim = std::make_unique<dhsim::Simulator>(std::move(options));
    ASSERT_TRUE(sim->start());
    ASSERT_NE(sim->roomServer(), nullptr);
    settings->webSocketUrl = sim->url();
    settings->widgetUrl = sim->widgetUrl();
  }
  dhsim::RoomServer& room() { return *sim->roomServer(); }

  // Creates the view and attaches it to the window; the loop has not run yet.
  void attach() {
    view = OmbrelView::initWithFrame({0, 0, 400, 800}, settings, nullptr);
    view->delegate = host;
    window->addSubview(view);
  }
  std::shared_ptr<platform::headless::HeadlessWebView> page() const {
    if (!view || !view->widgetWebview) return nullptr;
    return std::dynamic_pointer_cast<platform::headless::HeadlessWebView>(
        view->widgetWebview->webview);
  }
  // The page posts `message` (an object) to the "postMessage" handler, as JSON text.
  void postFromPage(const Json& message) {
    auto p = page();
    ASSERT_TRUE(p);
    p->postScriptMessage(tavelin::DHWidgetWebView::kMessageHandlerName, Json(message.dump()));
  }
  // Waits while running the main loop (the view's work runs there).
  bool waitUntil(const std::function<bool()>& done) { return loop->runUntil(done); }
  // Until the simulator has received `count` messages of `action`.
  bool simGot(const std::string& action, size_t count = 1) {
    return waitUntil([&] { return sim->messagesWithAction(action).size() >= count; });
  }
  // Until the simulator has seen the end of `connection`.
  bool simClosed(int connection) {
    return waitUntil([&] {
      for (const auto& r : sim->records()) {
        if (r.kind == dhsim::Record::Kind::Closed && r.connection == connection) return true;
      }
      return false;
    });
  }
  bool roomGot(dhsim::RoomRecord::Kind kind, size_t count = 1) {
    return waitUntil([&] { return room().records(kind).size() >= count; });
  }
  bool waitReady(size_t times = 1) {
    return waitUntil([&] { return host->count(ombrel::DH_CLOUD_MODULES_LOADED, true) >= times; });
  }
  // Attaches and brings the session up to "ready": the page announces itself as soon as its
  // script runs (its "onload" is handled before any network event), then the digital human
  // opens after a fresh connect.
  void bringUp() {
    attach();
    postFromPage({{"type", "onload"}});
    ASSERT_TRUE(waitReady()) << eventCodes();
    ASSERT_TRUE(view->isRtcLogin);
  }

  // The commands the page received ("type" and "message"), in order.
  std::vector<Json> commands() const {
    std::vector<Json> out;
    for (const auto& args : scriptArguments("handleCommandReceived(")) out.push_back(args);
    return out;
  }
  std::vector<std::string> commandTypes() const {
    std::vector<std::string> out;
    for (const auto& c : commands()) out.push_back(c.value("type", ""));
    return out;
  }
  // The messages the page received through handleMessageReceived, parsed.
  std::vector<Json> pageMessages() const { return scriptArguments("handleMessageReceived("); }

  std::string eventCodes() const {
    std::string out;
    for (const auto& [code, obj] : host->events()) {
      out += std::to_string(code) + (obj.isAbsent() ? "" : ":" + obj.description()) + " ";
    }
    return out;
  }

  testsupport::LogCapture logs;
  std::shared_ptr<platform::RunLoop> loop;
  std::shared_ptr<platform::HeadlessAppInfo> app;
  std::unique_ptr<dhsim::Simulator> sim;
  std::shared_ptr<OmbrelSettings> settings;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<HostRecorder> host;
  std::shared_ptr<OmbrelView> view;

 private:
  std::vector<Json> scriptArguments(const std::string& prefix) const {
    std::vector<Json> out;
    auto p = page();
    if (!p) return out;
    for (const auto& script : p->evaluatedScripts()) {
      if (script.rfind(prefix, 0) != 0 || script.back() != ')') continue;
      out.push_back(Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1),
                                nullptr, false));
    }
    return out;
  }
};

}  // namespace cloude2e
