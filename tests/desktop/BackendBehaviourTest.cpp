// The widget view and the cloud view behave alike on every platform backend: one test source,
// run with the headless backend and with the desktop one (WebKit under Xvfb), the backend a
// parameter. Time is the virtual clock's; waiting for the page or the network uses runUntil().
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/OmbrelView.h"
#include "core/rtc/DigitalHumanRtcView.h"
#include "core/session/DigitalHumanView.h"
#include "core/widget/DHWidgetWebView.h"
#include "korvu/KorvuRtcRoomFactory.h"
#include "platform/AppInfo.h"
#include "platform/Image.h"
#include "platform/ImageView.h"
#include "platform/RunLoop.h"
#include "platform/Window.h"
#include "sim/Simulator.h"
#include "tests/desktop/DesktopTestSupport.h"
#include "tests/widget/WebViewTestSupport.h"
#include "testsupport/FakeMediaEngine.h"
#include "testsupport/LogCapture.h"
#include "testsupport/MediaGrant.h"

namespace {

using namespace std::chrono_literals;
using desktoptest::Json;

// Both log strings in the retry test start with this prefix. If the logged prefix changes, their
// counts stay at 0 and that test's first wait fails.
constexpr const char* kInfo = "KORVU-DH-LOG-";

// Only records what the widget reports, so tests can poll it from runUntil(). The load count lets
// a test show that no load finished as well as that one did.
class WidgetListener : public tavelin::DHWidgetWebViewDelegate {
 public:
  void loadFinish() override { ++finished; }
  void handleReceiveMessage(const nlohmann::json& message) override { messages.push_back(message); }
  int finished = 0;
  std::vector<Json> messages;
};

class HostListener : public ombrel::OmbrelDelegate {
 public:
  void onOmbrelEventUpdate(int32_t event, const tavelin::DHEventObject& obj) override {
    events.emplace_back(event, obj);
  }
  // True once an event with the modules-loaded code has carried JSON true. The same code with
  // another value, or with a payload that is not JSON, does not count. Since events are kept, the
  // answer stays true afterwards.
  bool ready() const {
    for (const auto& [code, obj] : events) {
      if (code == ombrel::DH_CLOUD_MODULES_LOADED && obj.isJson() && obj.json() == true) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::pair<int32_t, tavelin::DHEventObject>> events;
};

// The tests are written once, and the driver covers the difference between backends. Where
// runsPageScript() is false, a test posts by hand what the page's script would have sent; where it
// is true, the page sends it. Both view pointers start null and a test fills the one it needs.
class BackendBehaviourTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Selected before anything else, so that the loop, window and views below are created under
    // the backend being tested.
    DH_USE_BACKEND(GetParam());
    main = std::make_unique<desktoptest::VirtualMainLoop>();
    loop = main->loop;
    driver = std::make_unique<desktoptest::PageDriver>(GetParam());
    window = platform::Window::create({0, 0, 400, 700});
    window->makeKeyAndVisible();
    // The simulator's room answers with stand-in SDP: its network rooms carry no media.
    testsupport::FakeMediaEngine::installForNetworkRooms();
    sim = std::make_unique<dhsim::Simulator>();
    // A fatal failure here skips the test body, but TearDown() still runs, which is one reason it
    // checks pointers before using them.
    ASSERT_TRUE(sim->start());
  }
  void TearDown() override {
    // The order matters: views leave the window before they are released, then the window goes,
    // and the loop runs what that left queued while the simulator still exists. The simulator and
    // the main loop go last.
    if (widget) widget->removeFromSuperview();
    widget.reset();
    if (cloud) cloud->removeFromSuperview();
    cloud.reset();
    window.reset();
    if (loop) loop->runUntilIdle();
    sim.reset();
    main.reset();
    // These settings are static and would outlive the fixture, so they are put back for whichever
    // test runs next in the process.
    korvu::KorvuRtcRoomFactory::setFactory(nullptr);
    platform::AppInfo::setShared(nullptr);
    tavelin::DigitalHumanRtcView::resetStatus();
    platform::Backend::select(platform::Backend::kHeadless);
  }

  // Attaches a widget view showing `url` and waits until its page has loaded.
  void showWidget(const std::string& url) {
    // A failed ASSERT in this helper returns from the helper only; the calling test carries on.
    widget = tavelin::DHWidgetWebView::initWithFrame({0, 0, 400, 700}, url);
    widget->delegate = listener;
    window->addSubview(widget);
    ASSERT_TRUE(loop->runUntil([&] { return listener->finished >= 1; }));
    if (driver->runsPageScript()) {
      // The page's own script announces it.
      ASSERT_TRUE(loop->runUntil([&] { return !listener->messages.empty(); }));
      // The page posts its message as JSON text, so it arrives as a string value and is parsed
      // before comparing.
      EXPECT_EQ(Json::parse(listener->messages.front().get<std::string>()),
                Json({{"type", "onload"}, {"content", ""}}));
      // Tests can then count from zero on either backend.
      listener->messages.clear();
    }
  }

  // Callers treat each result as the whole list of calls so far, so they replace their earlier
  // copy and don't append to it.
  std::vector<Json> pageCalls(platform::WebView& web) { return driver->received(*loop, web); }

  testsupport::LogCapture logs;
  std::unique_ptr<desktoptest::VirtualMainLoop> main;
  std::shared_ptr<platform::RunLoop> loop;
  std::unique_ptr<desktoptest::PageDriver> driver;
  std::shared_ptr<platform::Window> window;
  std::unique_ptr<dhsim::Simulator> sim;
  std::shared_ptr<WidgetListener> listener = std::make_shared<WidgetListener>();
  std::shared_ptr<tavelin::DHWidgetWebView> widget;
  std::shared_ptr<ombrel::OmbrelView> cloud;
};

TEST_P(BackendBehaviourTest, WhatThePagePostsReachesTheListenerUnchanged) {
  showWidget(sim->widgetUrl());
  // The first value is a JSON string that merely looks like an object. It must arrive as that
  // string, not parsed.
  const std::vector<Json> values = {Json(R"({"type":"mute","content":true})"), Json(42), Json(true),
                                    Json({{"a", Json::array({1, "二"})}}),
                                    Json::array({"x", nullptr})};
  for (const auto& value : values) driver->post(*loop, *widget->webview, "postMessage", value);
  // Waiting for at least five lets the wait end even if extra messages arrive together; the
  // comparison below then catches them, along with any change of order.
  ASSERT_TRUE(loop->runUntil([&] { return listener->messages.size() >= values.size(); }));
  EXPECT_EQ(listener->messages, values);

  // Other names are not the widget's: nothing arrives (on the desktop the page cannot even
  // reach them).
  if (!driver->runsPageScript()) driver->post(*loop, *widget->webview, "other", Json("x"));
  // Gives a stray message the chance to arrive before the count is checked again.
  loop->runUntilIdle();
  EXPECT_EQ(listener->messages.size(), values.size());
}

TEST_P(BackendBehaviourTest, MessagesAndCommandsReachThePageFunctionsInOrder) {
  showWidget(sim->widgetUrl());
  // This text reaches the page function as an object, unlike the JSON text given to sendCommand()
  // below, which stays a string inside the type and message wrapper.
  widget->sendMessage(R"({"action":"DOWN_CLIENT"})");
  widget->sendCommand("RTC_STATUS", Json({{"successed", true}}));
  widget->sendCommand("ONINIT", Json(R"({"appId":"a"})"));
  std::vector<Json> calls;
  ASSERT_TRUE(loop->runUntil([&] {
    calls = pageCalls(*widget->webview);
    return calls.size() >= 3;
  }));
  // Fatal, because the lines below index the first three calls.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0],
            Json({{"fn", "handleMessageReceived"}, {"arg", {{"action", "DOWN_CLIENT"}}}}));
  EXPECT_EQ(calls[1],
            Json({{"fn", "handleCommandReceived"},
                  {"arg", {{"type", "RTC_STATUS"}, {"message", {{"successed", true}}}}}}));
  // JSON text as the message stays text.
  EXPECT_EQ(calls[2]["arg"]["message"], Json(R"({"appId":"a"})"));
}

TEST_P(BackendBehaviourTest, AfterDestroyThePageCanNoLongerPost) {
  showWidget(sim->widgetUrl());
  // A pointer of its own is needed because destroy() clears the widget's, and the page is still
  // used afterwards.
  auto page = widget->webview;
  widget->destroy();
  EXPECT_EQ(widget->webview, nullptr);
  if (!driver->runsPageScript()) {
    driver->post(*loop, *page, "postMessage", Json("late"));
  } else {
    EXPECT_EQ(
        desktoptest::evaluate(*loop, *page, "typeof window.webkit.messageHandlers.postMessage"),
        Json("undefined"));
  }
  loop->runUntilIdle();
  EXPECT_TRUE(listener->messages.empty());
}

TEST_P(BackendBehaviourTest, TheKeyboardPutsThePageBackWhereTheUserHadIt) {
  // The input box stays in sight at every scroll position used here (WebKit scrolls a focused
  // field back into sight when the view's size changes).
  const std::string page =
      "<html><body style='margin:0'><div style='height:300px'></div><input id='text'>"
      "<div style='height:3000px'></div></body></html>";
  // showWidget() doesn't fit here: this page has no script, so the wait for its onload message
  // would never end well on a backend that runs scripts.
  widget = tavelin::DHWidgetWebView::initWithFrame({0, 0, 400, 700}, page, "http://127.0.0.1/");
  widget->delegate = listener;
  window->addSubview(widget);
  ASSERT_TRUE(loop->runUntil([&] { return listener->finished >= 1; }));
  auto& web = *widget->webview;
  auto offset = [&] { return web.scrollView()->contentOffset(); };

  driver->showKeyboard(*loop, web, "text");
  ASSERT_TRUE(loop->runUntil([&] { return widget->keyboardShow; }));
  // Nothing has been saved yet, so the first showing leaves the page at the top.
  EXPECT_EQ(offset().y, 0);
  ASSERT_TRUE(driver->scrollTo(*loop, web, 120)) << driver->pageScrollY(*loop, web);

  // Hidden: the place is kept and the page goes to the top.
  driver->hideKeyboard(*loop, web);
  ASSERT_TRUE(loop->runUntil([&] { return !widget->keyboardShow; }));
  EXPECT_EQ(widget->keyboardOffset.y, 120);
  EXPECT_EQ(offset().y, 0);
  // The view's own offset is checked at once, but the page's scroll position may follow later, so
  // it is waited for.
  ASSERT_TRUE(loop->runUntil([&] { return driver->pageScrollY(*loop, web) == 0; }));

  // Shown again: back where the user had it.
  driver->showKeyboard(*loop, web, "text");
  ASSERT_TRUE(loop->runUntil([&] { return widget->keyboardShow; }));
  EXPECT_EQ(offset().y, 120);
  ASSERT_TRUE(loop->runUntil([&] { return driver->pageScrollY(*loop, web) == 120; }));
}

TEST_P(BackendBehaviourTest, APageThatFailsToLoadIsTriedAgainEveryTwoSeconds) {
  widgettest::RefusedPort refused;
  std::string url = refused.url();
  widget = tavelin::DHWidgetWebView::initWithFrame({0, 0, 400, 700}, url);
  widget->delegate = listener;
  window->addSubview(widget);
  const std::string failed = std::string(kInfo) + "WEBVIEW-页面加载失败调用";
  const std::string request = std::string(kInfo) + "WEBVIEW-开始发起请求: " + url;
  // The two seconds are measured from this first failure, so it must be seen before the clock is
  // moved.
  ASSERT_TRUE(loop->runUntil([&] { return logs.count(failed) == 1; }));
  EXPECT_EQ(logs.count(request), 1u);
  // At 1999 ms there is still one request; one more millisecond makes 2000 and the second request
  // is logged.
  loop->advance(1999ms);
  EXPECT_EQ(logs.count(request), 1u);
  loop->advance(1ms);
  EXPECT_EQ(logs.count(request), 2u);
  ASSERT_TRUE(loop->runUntil([&] { return logs.count(failed) == 2; }));
  // Two failed loads, and neither was reported as finished.
  EXPECT_EQ(listener->finished, 0);
}

TEST_P(BackendBehaviourTest, AQuestionAskedInThePageIsAnsweredOnThePage) {
  tavelin::DigitalHumanRtcView::resetStatus();
  auto app = testsupport::installAppWithMediaGranted();
  auto settings = ombrel::OmbrelSettings::create();
  settings->appId = "app-1";
  settings->appKey = "key-1";
  settings->token = "token-1";
  settings->projectId = "project-1";
  settings->webSocketUrl = sim->url();
  settings->widgetUrl = sim->widgetUrl();
  auto host = std::make_shared<HostListener>();
  cloud = ombrel::OmbrelView::initWithFrame({0, 0, 400, 700}, settings, nullptr);
  cloud->delegate = host;
  window->addSubview(cloud);
  // Fatal, since the next line dereferences it.
  ASSERT_TRUE(cloud->widgetWebview);
  auto& page = *cloud->widgetWebview->webview;
  if (!driver->runsPageScript()) {
    driver->post(*loop, page, "postMessage", Json(R"({"type":"onload"})"));
  }
  ASSERT_TRUE(loop->runUntil([&] { return host->ready(); }));

  driver->ask(*loop, page, "你好");
  ASSERT_TRUE(loop->runUntil([&] { return !sim->messagesWithAction("TEXT_QUERY").empty(); }));
  auto query = Json::parse(sim->messagesWithAction("TEXT_QUERY").front());
  EXPECT_EQ(query["body"], "你好");

  // The answer reaches the page, after the commands that brought it up.
  Json answer;
  std::vector<std::string> commands;
  ASSERT_TRUE(loop->runUntil([&] {
    // Each poll reads all the calls again, so without this the commands would pile up as
    // duplicates.
    commands.clear();
    for (const auto& call : pageCalls(page)) {
      if (call["fn"] == "handleCommandReceived") commands.push_back(call["arg"].value("type", ""));
      if (call["fn"] == "handleMessageReceived" &&
          call["arg"].value("action", "") == "TEXT_QUERY") {
        answer = call["arg"];
      }
    }
    // The answer stays null until a matching call is found, which is what ends the wait.
    return !answer.is_null();
  }));
  // dump() leaves non-ASCII text as UTF-8 by default, so the Chinese text can be searched for
  // directly.
  EXPECT_NE(answer.dump().find("这是数字人的回答：你好"), std::string::npos) << answer.dump();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "ONINIT"), commands.end());
  EXPECT_NE(std::find(commands.begin(), commands.end(), "WS_STATUS"), commands.end());
}

// The parameter itself becomes the test name suffix, so backend names may hold only letters,
// digits and underscores, and must differ.
INSTANTIATE_TEST_SUITE_P(Backends, BackendBehaviourTest,
                         ::testing::Values(platform::Backend::kHeadless,
                                           platform::Backend::kDesktop),
                         [](const auto& info) { return info.param; });

}  // namespace
