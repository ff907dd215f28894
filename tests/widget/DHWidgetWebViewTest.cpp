/*
 * Checks a widget view that hosts a web page, using the headless platform classes in place of a
 * real browser and keyboard. A typical test builds a widget from HTML text or a URL, adds it to a
 * root view, drives it through its own calls, page messages or keyboard events, and then reads
 * back the scripts, log lines and delegate records. Time is virtual: navigation callbacks, page
 * messages and retries arrive when the test runs or advances the main loop, so checks on them
 * follow a loop run. The retry tests also wait in real time for a worker thread to report a
 * refused connection.
 */
#include "core/widget/DHWidgetWebView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/headless/HeadlessKeyboard.h"
#include "platform/headless/HeadlessWebView.h"
#include "sim/Simulator.h"
#include "tests/widget/WebViewTestSupport.h"
#include "testsupport/LogCapture.h"

using nlohmann::json;
using platform::headless::HeadlessKeyboard;
using platform::headless::HeadlessWebView;
using tavelin::DHWidgetWebView;

namespace {

constexpr const char* kInfo = "KORVU-DH-LOG-";
constexpr const char* kHtml = "<html><body>widget</body></html>";
constexpr const char* kBase = "https://widget.example/cloud/mobile/";

// Keeps what the widget hands its listener, in order of arrival. Tests compare whole vectors, so a
// missing, repeated or reordered call shows up as a mismatch.
class RecordingDelegate : public tavelin::DHWidgetWebViewDelegate {
 public:
  void setWebViewConfig(const std::shared_ptr<platform::WebViewConfiguration>& config) override {
    configs.push_back(config);
  }
  void loadFinish() override { ++finished; }
  void handleReceiveMessage(const json& message) override { messages.push_back(message); }

  std::vector<std::shared_ptr<platform::WebViewConfiguration>> configs;
  int finished = 0;
  std::vector<json> messages;
};

// Members are destroyed in reverse order: the delegate and the root view go first, then the log
// capture, and the main loop last. Widgets still attached to the root are therefore torn down
// while a loop and a log capture exist. Keep main first when adding members.
class DHWidgetWebViewTest : public ::testing::Test {
 protected:
  // A widget in text mode, attached and loaded.
  std::shared_ptr<DHWidgetWebView> attachedWidget() {
    auto widget = DHWidgetWebView::initWithFrame({0, 30, 400, 770}, kHtml, kBase);
    // Set before addSubview because attaching builds the web view and hands out its configuration
    // at once; a delegate set later would miss setWebViewConfig.
    widget->delegate = delegate;
    root->addSubview(widget);
    loop()->runUntilIdle();
    return widget;
  }
  // Casts to the headless class for its recorded scripts and requests. The result is a strong
  // pointer, so a test can still inspect the inner view after the widget has let go of it; it is
  // null once the widget has no web view.
  static std::shared_ptr<HeadlessWebView> headless(const std::shared_ptr<DHWidgetWebView>& w) {
    return std::dynamic_pointer_cast<HeadlessWebView>(w->webview);
  }
  const std::shared_ptr<platform::RunLoop>& loop() { return main.loop; }
  size_t infoCount(const std::string& message) const { return logs.count(kInfo + message); }

  widgettest::VirtualMainLoop main;
  testsupport::LogCapture logs;
  std::shared_ptr<platform::View> root = platform::View::create({0, 0, 400, 800});
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// The factory stores its arguments and leaves the web view to attachment. Without a base URL the
// second argument is a page URL and loadfile is false; with one it is HTML text and loadfile is
// true.
TEST_F(DHWidgetWebViewTest, ConstructionBuildsNoWebView) {
  auto byUrl = DHWidgetWebView::initWithFrame({0, 0, 10, 10}, "https://host/cloud/mobile/widget");
  EXPECT_FALSE(byUrl->loadfile);
  EXPECT_EQ(byUrl->url, "https://host/cloud/mobile/widget");
  auto byText = DHWidgetWebView::initWithFrame({0, 0, 10, 10}, kHtml, kBase);
  EXPECT_TRUE(byText->loadfile);
  EXPECT_EQ(byText->fileContent, kHtml);
  EXPECT_EQ(byText->baseUrl, kBase);
  for (auto& w : {byUrl, byText}) {
    EXPECT_FALSE(w->webview);
    EXPECT_FALSE(w->webviewConfig);
    EXPECT_FALSE(w->keyboardShow);
    EXPECT_EQ(w->keyboardOffset, (platform::Point{0, 0}));
  }
}

TEST_F(DHWidgetWebViewTest, AttachBuildsATransparentWebViewAndLoadsThePage) {
  auto widget = DHWidgetWebView::initWithFrame({0, 30, 400, 770}, kHtml, kBase);
  widget->delegate = delegate;
  root->addSubview(widget);

  auto web = headless(widget);
  ASSERT_TRUE(web);
  auto config = widget->webviewConfig;
  ASSERT_TRUE(config);
  EXPECT_EQ(web->configuration(), config);
  ASSERT_EQ(delegate->configs.size(), 1u);
  EXPECT_EQ(delegate->configs[0], config);
  EXPECT_TRUE(config->allowsInlineMediaPlayback);
  EXPECT_EQ(config->mediaTypesRequiringUserActionForPlayback,
            platform::AudiovisualMediaTypes::None);
  EXPECT_FALSE(config->mediaPlaybackRequiresUserAction);
  EXPECT_EQ(config->userContentController->handlerNames(),
            (std::vector<std::string>{"postMessage"}));

  EXPECT_EQ(web->superview(), widget);
  EXPECT_EQ(web->frame(), (platform::Rect{0, 0, 400, 770}));
  EXPECT_EQ(web->layer()->zPosition(), 1.0);
  EXPECT_FALSE(web->scrollView()->bounces());
  EXPECT_EQ(web->scrollView()->contentInsetAdjustmentBehavior(),
            platform::ScrollViewContentInsetAdjustmentBehavior::Never);
  EXPECT_FALSE(web->isOpaque());
  EXPECT_TRUE(web->backgroundColor().isClear());

  EXPECT_EQ(delegate->finished, 0);  // navigation callbacks come from the loop
  loop()->runUntilIdle();
  EXPECT_EQ(delegate->finished, 1);
  EXPECT_EQ(web->pageContent(), kHtml);
  EXPECT_EQ(web->url(), kBase);
  // The whole log is compared, so order counts: the move to the parent comes before loading, and
  // the fetch line falls between the start and the finish of the page.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                kInfo + std::string("WEBVIEW-willMoveToSuperview, ") + root->description(),
                kInfo + std::string("WEBVIEW-开始加载: ") + kBase + " - " + kHtml,
                kInfo + std::string("WEBVIEW-页面开始加载"),
                kInfo + std::string("WEBVIEW-开始获取网页内容"),
                kInfo + std::string("WEBVIEW-页面加载完成"),
            }));
}

// The script text each call evaluates.
struct ScriptCase {
  const char* name;
  std::function<void(DHWidgetWebView&)> call;
  std::string script;
};

// Text that parses as JSON is written out again from the parsed value; anything else is encoded as
// one JSON string. Either way the page function receives a single argument, so a parenthesis or
// semicolon in the input stays inside quotes and does not end the call.
TEST_F(DHWidgetWebViewTest, ScriptsAreBuiltOnlyFromJson) {
  const std::vector<ScriptCase> cases = {
      {"service message", [](auto& w) { w.sendMessage(R"({"action":"DOWN_CLIENT"})"); },
       R"(handleMessageReceived({"action":"DOWN_CLIENT"}))"},
      {"JSON text is re-serialised compactly",
       [](auto& w) { w.sendMessage("{ \"a\" : [1, 2] ,\n \"b\": null }"); },
       R"(handleMessageReceived({"a":[1,2],"b":null}))"},
      {"text that is not JSON becomes a string literal",
       [](auto& w) { w.sendMessage("1);alert(document.cookie);("); },
       R"(handleMessageReceived("1);alert(document.cookie);("))"},
      {"a JSON object followed by script is not JSON",
       [](auto& w) { w.sendMessage(R"({"a":1});alert(1);({})"); },
       R"(handleMessageReceived("{\"a\":1});alert(1);({}"))"},
      {"U+2028 and U+2029 inside JSON are escaped",
       [](auto& w) {
         // The literal is split because a hex escape takes every hex digit after it: \xA8 followed
         // directly by b would be read as one oversized escape, and likewise \xA9 and c. Escaping
         // U+2028 and U+2029 matters since older JavaScript engines treat them as line ends inside
         // string literals.
         w.sendMessage(
             "{\"text\":\"a\xE2\x80\xA8"
             "b\xE2\x80\xA9"
             "c\"}");
       },
       R"(handleMessageReceived({"text":"a\u2028b\u2029c"}))"},
      {"U+2028 in plain text is escaped",
       [](auto& w) { w.sendMessage("line\xE2\x80\xA8</script>\"q\""); },
       R"(handleMessageReceived("line\u2028</script>\"q\""))"},
      {"command with a map",
       [](auto& w) {
         // The nested braces build a JSON object with one member. The expected text has message
         // before type because the JSON library keeps object keys sorted, not in insertion order.
         w.sendCommand("RTC_STATUS", {{"successed", true}});
       },
       R"(handleCommandReceived({"message":{"successed":true},"type":"RTC_STATUS"}))"},
      {"command message text stays a string",
       [](auto& w) { w.sendCommand("ONINIT", R"({"appId":"a","appKey":"k"})"); },
       R"(handleCommandReceived({"message":"{\"appId\":\"a\",\"appKey\":\"k\"}","type":"ONINIT"}))"},
      {"command JSON escapes U+2029", [](auto& w) { w.sendCommand("WS_STATUS", "x\xE2\x80\xA9y"); },
       R"(handleCommandReceived({"message":"x\u2029y","type":"WS_STATUS"}))"},
  };
  auto widget = attachedWidget();
  auto web = headless(widget);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web->clearEvaluatedScripts();
    c.call(*widget);
    ASSERT_EQ(web->evaluatedScripts().size(), 1u);
    EXPECT_EQ(web->evaluatedScripts()[0], c.script);
  }
}

TEST_F(DHWidgetWebViewTest, CommandScriptCarriesTypeAndMessage) {
  auto widget = attachedWidget();
  auto web = headless(widget);
  widget->sendCommand("RTC_STATUS", {{"successed", true}});
  ASSERT_EQ(web->evaluatedScripts().size(), 1u);
  const std::string& script = web->evaluatedScripts()[0];
  const std::string prefix = "handleCommandReceived(";
  ASSERT_EQ(script.rfind(prefix, 0), 0u);
  ASSERT_EQ(script.back(), ')');
  // Cuts off the 22 characters of the prefix and the closing parenthesis. Comparing parsed values
  // makes key order irrelevant here.
  json argument = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
  EXPECT_EQ(argument, (json{{"type", "RTC_STATUS"}, {"message", {{"successed", true}}}}));
  EXPECT_TRUE(
      logs.has(std::string(kInfo) +
               R"(WEBVIEW-发送给webview指令: {"message":{"successed":true},"type":"RTC_STATUS"})"));
}

// ONINIT carries appId and appKey in its message. The whole log is compared, so the test fails if
// either value is written.
TEST_F(DHWidgetWebViewTest, OninitIsLoggedByItsTypeAlone) {
  auto widget = attachedWidget();
  logs.clear();
  widget->sendCommand("ONINIT", R"({"appId":"app-1","appKey":"secret-key-123"})");
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{kInfo + std::string("WEBVIEW-发送给webview指令: ONINIT")}));
}

TEST_F(DHWidgetWebViewTest, MessageIsLoggedAsGiven) {
  auto widget = attachedWidget();
  logs.clear();
  widget->sendMessage(R"({"action":"DOWN_CLIENT"})");
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                kInfo + std::string(R"(WEBVIEW-发送给webview消息: {"action":"DOWN_CLIENT"})")}));
}

TEST_F(DHWidgetWebViewTest, CommandWithoutTypeOrMessageSendsNothing) {
  auto widget = attachedWidget();
  auto web = headless(widget);
  logs.clear();
  widget->sendCommand(std::nullopt, {{"a", 1}});
  widget->sendCommand("RTC_STATUS", json());
  EXPECT_TRUE(web->evaluatedScripts().empty());
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "KORVU-DH-ERROR-WEBVIEW-发送给webview指令失败, type或message为空: (null)",
                "KORVU-DH-ERROR-WEBVIEW-发送给webview指令失败, type或message为空: RTC_STATUS"}));
}

// The first value is a string that happens to hold JSON text; it must arrive as a string, not as a
// parsed object. The others cover numbers, a boolean, null, an array and a nested object.
TEST_F(DHWidgetWebViewTest, PostedValuesReachTheListenerUnchanged) {
  auto widget = attachedWidget();
  auto web = headless(widget);
  const std::vector<json> values = {R"({"type":"onload","content":""})",
                                    7,
                                    2.5,
                                    true,
                                    nullptr,
                                    json::array({1, "two"}),
                                    json{{"type", "message"}, {"content", {{"k", "v"}}}}};
  for (const auto& v : values) web->postScriptMessage("postMessage", v);
  web->postScriptMessage("otherHandler", "not for the widget");
  EXPECT_TRUE(delegate->messages.empty());
  loop()->runUntilIdle();
  EXPECT_EQ(delegate->messages, values);
}

TEST_F(DHWidgetWebViewTest, MessagesUnderOtherNamesAreIgnored) {
  auto widget = attachedWidget();
  // A handler of another name on the same controller, as a listener might add in
  // setWebViewConfig, routed to the widget: the widget passes on only "postMessage".
  auto controller = widget->webviewConfig->userContentController;
  auto routed = controller->handlerForName("postMessage");
  ASSERT_TRUE(routed);
  // Calling the handler directly bypasses the controller's lookup by name, so the widget's own
  // name check is what drops the first message. The calls are synchronous and need no loop run.
  routed->didReceiveScriptMessage(*controller, platform::ScriptMessage{"other", "x"});
  routed->didReceiveScriptMessage(*controller, platform::ScriptMessage{"postMessage", "y"});
  EXPECT_EQ(delegate->messages, (std::vector<json>{"y"}));
}

TEST_F(DHWidgetWebViewTest, WithoutAListenerMessagesAreDropped) {
  auto widget = attachedWidget();
  widget->delegate.reset();
  headless(widget)->postScriptMessage("postMessage", "x");
  loop()->runUntilIdle();
  EXPECT_TRUE(delegate->messages.empty());
}

TEST_F(DHWidgetWebViewTest, AfterDestroyNothingIsEvaluatedAndNoMessageArrives) {
  auto widget = attachedWidget();
  auto web = headless(widget);
  auto controller = widget->webviewConfig->userContentController;
  logs.clear();
  widget->removeFromSuperview();
  // Removal logs the move to a null parent before destroy. Afterwards the widget has no web view,
  // and the old view has lost its superview, navigation delegate and message handler.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              kInfo + std::string("WEBVIEW-removeFromSuperview"),
                              kInfo + std::string("WEBVIEW-willMoveToSuperview, (null)"),
                              kInfo + std::string("WEBVIEW-destroy"),
                          }));
  EXPECT_FALSE(widget->webview);
  EXPECT_FALSE(web->superview());
  EXPECT_FALSE(web->navigationDelegate());
  EXPECT_TRUE(controller->handlerNames().empty());

  logs.clear();
  widget->sendMessage(R"({"action":"DOWN_CLIENT"})");
  widget->sendCommand("RTC_STATUS", {{"successed", true}});
  // The info lines are written also without an inner web view.
  EXPECT_EQ(
      logs.lines(),
      (std::vector<std::string>{
          kInfo + std::string(R"(WEBVIEW-发送给webview消息: {"action":"DOWN_CLIENT"})"),
          kInfo +
              std::string(
                  R"(WEBVIEW-发送给webview指令: {"message":{"successed":true},"type":"RTC_STATUS"})"),
      }));
  web->postScriptMessage("postMessage", "late");
  loop()->runUntilIdle();
  EXPECT_TRUE(web->evaluatedScripts().empty());
  EXPECT_TRUE(delegate->messages.empty());
}

// Hiding the keyboard saves the page offset and leaves the page at 0,0; showing it restores the
// saved offset. Traced: the first show applies the initial 0,0, the user scrolls to 120, hide
// stores 120 and the page returns to 0, and the last show brings back 120.
TEST_F(DHWidgetWebViewTest, KeyboardRestoresWhereThePageWasScrolled) {
  auto widget = attachedWidget();
  auto scroll = widget->webview->scrollView();

  HeadlessKeyboard::show({0, 500, 400, 300});
  loop()->runUntilIdle();
  EXPECT_TRUE(widget->keyboardShow);
  EXPECT_EQ(scroll->contentOffset(), (platform::Point{0, 0}));

  // The user scrolls while the keyboard is up; a second show changes nothing.
  scroll->setContentOffset({0, 120});
  // The keyboard already counts as shown, so the stored 0,0 is not applied again; otherwise the
  // page would jump from 120 back to the top.
  HeadlessKeyboard::show({0, 500, 400, 300});
  loop()->runUntilIdle();
  EXPECT_TRUE(widget->keyboardShow);
  EXPECT_EQ(scroll->contentOffset(), (platform::Point{0, 120}));
  EXPECT_EQ(widget->keyboardOffset, (platform::Point{0, 0}));

  HeadlessKeyboard::hide();
  loop()->runUntilIdle();
  EXPECT_FALSE(widget->keyboardShow);
  EXPECT_EQ(widget->keyboardOffset, (platform::Point{0, 120}));
  EXPECT_EQ(scroll->contentOffset(), (platform::Point{0, 0}));

  HeadlessKeyboard::show({0, 500, 400, 300});
  loop()->runUntilIdle();
  EXPECT_EQ(scroll->contentOffset(), (platform::Point{0, 120}));
}

// Attaching again must not leave two sets of keyboard handlers. Were hide handled twice, the first
// run would store 120 and reset the page to 0, and the second would then store 0, so the expected
// 120 points to a single run.
TEST_F(DHWidgetWebViewTest, KeyboardHandlersRunOnceAfterAttachingAgain) {
  auto widget = attachedWidget();
  widget->removeFromSuperview();
  root->addSubview(widget);
  loop()->runUntilIdle();
  ASSERT_TRUE(widget->webview);
  EXPECT_EQ(widget->subviews().size(), 1u);

  widget->webview->scrollView()->setContentOffset({0, 120});
  HeadlessKeyboard::hide();
  loop()->runUntilIdle();
  EXPECT_EQ(widget->keyboardOffset, (platform::Point{0, 120}));
  HeadlessKeyboard::show({0, 500, 400, 300});
  loop()->runUntilIdle();
  EXPECT_EQ(widget->webview->scrollView()->contentOffset(), (platform::Point{0, 120}));
}

// A move builds a second web view and takes the first apart, as if the widget had been removed in
// between. Configuration and loading happen again, hence two configs and two finished loads.
TEST_F(DHWidgetWebViewTest, MovingToAnotherParentKeepsOneWebView) {
  auto widget = attachedWidget();
  auto first = headless(widget);
  auto other = platform::View::create({0, 0, 400, 800});
  other->addSubview(widget);  // attached again without a removal
  loop()->runUntilIdle();
  ASSERT_TRUE(widget->webview);
  EXPECT_NE(widget->webview, first);
  EXPECT_EQ(widget->subviews(), (std::vector<std::shared_ptr<platform::View>>{widget->webview}));
  EXPECT_FALSE(first->superview());
  EXPECT_TRUE(first->configuration()->userContentController->handlerNames().empty());
  EXPECT_EQ(delegate->configs.size(), 2u);
  EXPECT_EQ(delegate->finished, 2);

  first->postScriptMessage("postMessage", "old page");
  headless(widget)->postScriptMessage("postMessage", "new page");
  loop()->runUntilIdle();
  EXPECT_EQ(delegate->messages, (std::vector<json>{"new page"}));
}

// After removal the root holds no reference, and the local pointer is the last one. Expiry without
// a loop run shows that neither the handlers nor the loop keep the widget alive.
TEST_F(DHWidgetWebViewTest, ReleasedAfterRemoval) {
  std::weak_ptr<DHWidgetWebView> weak;
  {
    auto widget = attachedWidget();
    weak = widget;
    widget->removeFromSuperview();
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(infoCount("WEBVIEW-dealloc"), 1u);
}

// URL mode against a port that refuses connections.
class DHWidgetWebViewRetryTest : public DHWidgetWebViewTest {
 protected:
  std::shared_ptr<DHWidgetWebView> attachByUrl(const std::string& pageUrl) {
    auto widget = DHWidgetWebView::initWithFrame({0, 30, 400, 770}, pageUrl);
    widget->delegate = delegate;
    root->addSubview(widget);
    return widget;
  }
  // Waits (in real time, for the worker thread) until `n` failures have been logged.
  bool waitForFailures(size_t n) {
    // runUntil stops once n failures are logged, and the idle run then handles what is already
    // due. The equality afterwards catches a surplus failure. A pending retry still waits for the
    // test to advance the clock.
    bool ok = loop()->runUntil([&] { return infoCount("WEBVIEW-页面加载失败调用") >= n; });
    loop()->runUntilIdle();
    return ok && infoCount("WEBVIEW-页面加载失败调用") == n;
  }
  size_t attempts(const std::string& pageUrl) const {
    return infoCount("WEBVIEW-开始发起请求: " + pageUrl);
  }

  widgettest::RefusedPort refused;
};

TEST_F(DHWidgetWebViewRetryTest, ProvisionalFailureRetriesEveryTwoSecondsUntilDestroy) {
  ASSERT_NE(refused.port(), 0);
  const std::string pageUrl = refused.url();
  auto widget = attachByUrl(pageUrl);
  auto web = headless(widget);
  ASSERT_TRUE(web);
  ASSERT_EQ(web->requests().size(), 1u);
  EXPECT_EQ(web->requests()[0].url, pageUrl);
  EXPECT_EQ(web->requests()[0].timeoutInterval, 10.0);
  EXPECT_EQ(web->requests()[0].cachePolicy,
            platform::URLRequestCachePolicy::UseProtocolCachePolicy);

  // With failure 1 there is 1 attempt; it is still 1 at 1999 ms and becomes 2 at 2000 ms. After
  // three rounds there have been 3 failures and 4 attempts, so the wait below is for the fourth
  // failure.
  for (size_t failure = 1; failure <= 3; ++failure) {
    SCOPED_TRACE(failure);
    ASSERT_TRUE(waitForFailures(failure));
    EXPECT_EQ(attempts(pageUrl), failure);
    loop()->advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(attempts(pageUrl), failure);
    loop()->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(attempts(pageUrl), failure + 1);
    EXPECT_EQ(web->requests().size(), failure + 1);
  }
  // A retry is pending when the widget goes: it finds no web view and does nothing.
  ASSERT_TRUE(waitForFailures(4));
  widget->removeFromSuperview();
  loop()->advance(std::chrono::seconds(10));
  EXPECT_EQ(attempts(pageUrl), 4u);
  EXPECT_EQ(web->requests().size(), 4u);
  EXPECT_EQ(delegate->finished, 0);
  EXPECT_EQ(loop()->pendingCount(), 0u);
}

// The pending retry owns a strong reference to the widget. With the local pointer and the parent
// gone, that reference keeps it alive until the 2 s are over; the retry then finds no web view,
// sends nothing and releases it.
TEST_F(DHWidgetWebViewRetryTest, PendingRetryHoldsTheViewUntilItHasRun) {
  std::weak_ptr<DHWidgetWebView> weak;
  {
    auto widget = attachByUrl(refused.url());
    weak = widget;
    ASSERT_TRUE(waitForFailures(1));
    widget->destroy();
    root = nullptr;  // the parent goes too
  }
  EXPECT_FALSE(weak.expired());
  loop()->advance(std::chrono::seconds(2));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(attempts(refused.url()), 1u);
}

// Attempt 1 is refused; attempt 2 comes after 2 s and loads. The further 10 s show that a finished
// load schedules no retry.
TEST_F(DHWidgetWebViewRetryTest, RetriesEndOnceAPageLoads) {
  dhsim::Simulator sim;
  ASSERT_TRUE(sim.start());
  sim.setRefuseConnections(true);
  const std::string pageUrl = sim.widgetUrl();
  auto widget = attachByUrl(pageUrl);
  ASSERT_TRUE(waitForFailures(1));
  sim.setRefuseConnections(false);
  loop()->advance(std::chrono::seconds(2));
  ASSERT_TRUE(loop()->runUntil([&] { return delegate->finished == 1; }));
  EXPECT_EQ(attempts(pageUrl), 2u);
  EXPECT_EQ(infoCount("WEBVIEW-开始获取网页内容"), 1u);
  EXPECT_EQ(infoCount("WEBVIEW-页面加载完成"), 1u);
  loop()->advance(std::chrono::seconds(10));
  EXPECT_EQ(attempts(pageUrl), 2u);
  EXPECT_EQ(infoCount("WEBVIEW-页面加载失败调用"), 1u);
  EXPECT_NE(headless(widget)->pageContent().find("handleMessageReceived"), std::string::npos);
  // The root would otherwise keep the widget, and with it the web view, alive after the simulator,
  // which is a local of this test.
  widget->removeFromSuperview();
}

}  // namespace
