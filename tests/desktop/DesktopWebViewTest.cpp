// The desktop web view (WebKit under Xvfb): real page loads and their stages, the script
// bridge both ways, the load timeout on the main loop's clock, https with an extra CA file,
// the page's scroll position and the keyboard notifications from focus in the page.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/Window.h"
#include "platform/desktop/DesktopWebView.h"
#include "sim/Simulator.h"
#include "tests/desktop/DesktopTestSupport.h"
#include "tests/widget/WebViewTestSupport.h"
#include "testsupport/TestCerts.h"

namespace {

using namespace std::chrono_literals;
using desktoptest::Json;
using platform::desktop::DesktopWebView;

// A port on 127.0.0.1 that accepts connections (the kernel's backlog) but never answers.
class SilentPort {
 public:
  // No accept() is ever called: the kernel completes the connection from its backlog, so a client
  // connects and then waits for an answer that never comes. If any step fails, port_ stays 0 and
  // url() names port 0.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // sin_port stays 0 from the zeroed struct, which lets the kernel pick a free port, so tests
    // running side by side do not clash.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 8) == 0) {
      // The chosen port is known only after bind, so it is read back from the socket, in network
      // byte order.
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/page"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Each test gets its own loop, configuration, web view and window. One recorder serves as
// navigation delegate and as script message handler, keeping load stages in `events` and bridge
// messages in `messages`.
class DesktopWebViewTest : public ::testing::Test {
 protected:
  // The order matters: the backend is chosen and the main loop made before any view exists, and
  // the handler is registered before the web view is created from the configuration.
  void SetUp() override {
    DH_USE_BACKEND(platform::Backend::kDesktop);
    main = std::make_unique<desktoptest::VirtualMainLoop>();
    loop = main->loop;
    config = platform::WebViewConfiguration::create();
    // The second argument is the handler's name in the page, so scripts reach it as
    // window.webkit.messageHandlers.postMessage.postMessage(value): the first postMessage is this
    // name, the second the bridge's own function.
    config->userContentController->addScriptMessageHandler(recorder, "postMessage");
    web = DesktopWebView::create({0, 0, 320, 480}, config);
    web->setNavigationDelegate(recorder);
    // On the screen, as a page the user sees (focus and scrolling need it).
    window = platform::Window::create({0, 0, 320, 480});
    window->addSubview(web);
    window->makeKeyAndVisible();
  }
  // The views go before the loop they run on. The CA file and the backend are set through static
  // calls and would outlive the fixture, so both are set back for the next test.
  void TearDown() override {
    window.reset();
    web.reset();
    main.reset();
    DesktopWebView::setExtraCaFile("");
    platform::Backend::select(platform::Backend::kHeadless);
  }
  // Recorded events stay recorded, so a stage left from an earlier load would end the wait at
  // once. Tests that load more than once clear recorder->events in between.
  bool waitFor(const std::string& event) {
    return loop->runUntil([&] { return recorder->has(event); });
  }
  // Runs the loop until the script's result is back. Scripts run only for their effect end in ";
  // 0", so that the result is a plain number whatever the last call returned.
  Json eval(const std::string& script) { return desktoptest::evaluate(*loop, *web, script); }

  std::unique_ptr<desktoptest::VirtualMainLoop> main;
  std::shared_ptr<platform::RunLoop> loop;
  std::shared_ptr<desktoptest::PageRecorder> recorder =
      std::make_shared<desktoptest::PageRecorder>();
  std::shared_ptr<platform::WebViewConfiguration> config;
  std::shared_ptr<DesktopWebView> web;
  std::shared_ptr<platform::Window> window;
};

TEST_F(DesktopWebViewTest, TheSimulatorsWidgetPagePostsOnloadThroughTheBridge) {
  dhsim::Simulator sim;
  ASSERT_TRUE(sim.start());
  web->loadRequest({sim.widgetUrl(), platform::URLRequestCachePolicy::UseProtocolCachePolicy, 10});
  ASSERT_TRUE(waitFor("finish"));
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "commit", "finish"}));
  // The message is waited for separately from "finish", so the test does not depend on which of
  // the two arrives first.
  ASSERT_TRUE(loop->runUntil([&] { return !recorder->messages.empty(); }));
  EXPECT_EQ(recorder->messages.front(), Json(R"({"type":"onload","content":""})"));
  EXPECT_EQ(web->url(), sim.widgetUrl());
}

TEST_F(DesktopWebViewTest, TheWidgetPagesDebugPanelSendsEveryMessageType) {
  dhsim::Simulator sim;
  ASSERT_TRUE(sim.start());
  web->loadRequest({sim.widgetUrl(), platform::URLRequestCachePolicy::UseProtocolCachePolicy, 10});
  // This message also shows that the page's own script has run, which the panel checks below rely
  // on; the load stages are not looked at here.
  ASSERT_TRUE(loop->runUntil([&] { return !recorder->messages.empty(); }));  // its "onload"
  EXPECT_EQ(eval("getComputedStyle(document.getElementById('debug')).display"), Json("none"));
  EXPECT_EQ(
      eval("Array.from(document.querySelectorAll('#debug button'), b => b.textContent)"),
      Json({"message", "link", "mute", "digitalHumanMute", "pause", "subscribeStreaming",
            "publishAudioStreaming", "publishVideoStreaming", "exit", "error", "unload", "onload",
            "faceRecognition", "cameraRecognition", "onCommand", "resetAudioDevice", "reboot"}));
  // A button posts its type with its default content, or with what the field holds.
  eval("document.getElementById('more').click(); 0");
  EXPECT_EQ(eval("getComputedStyle(document.getElementById('debug')).display"), Json("flex"));
  // Drops the "onload" message, so that the count of two below covers just the two button clicks.
  recorder->messages.clear();
  eval(
      "Array.from(document.querySelectorAll('#debug button')).find(b => b.textContent == "
      "'link').click(); 0");
  // The field holds the text '404', yet the message below carries the number 404: the page turns
  // numeric content into a JSON number before posting.
  eval(
      "document.getElementById('content').value = '404'; Array.from(document.querySelectorAll("
      "'#debug button')).find(b => b.textContent == 'error').click(); 0");
  ASSERT_TRUE(loop->runUntil([&] { return recorder->messages.size() == 2; }));
  EXPECT_EQ(recorder->messages[0], Json(R"({"type":"link","content":"https://example.org/"})"));
  EXPECT_EQ(recorder->messages[1], Json(R"({"type":"error","content":404})"));
}

// The scripts are sent without waiting in between, and the final text proves their order: "before"
// becomes "one", then "one two". Had the second run before the first, the page would post "one".
TEST_F(DesktopWebViewTest, EvaluatedScriptsChangeThePageInOrder) {
  web->loadHTMLString("<html><body><p id='t'>before</p></body></html>", "http://127.0.0.1/");
  ASSERT_TRUE(waitFor("finish"));
  web->evaluateJavaScript("document.getElementById('t').textContent = 'one'");
  web->evaluateJavaScript("document.getElementById('t').textContent += ' two'");
  web->evaluateJavaScript(
      "window.webkit.messageHandlers.postMessage.postMessage("
      "document.getElementById('t').textContent)");
  ASSERT_TRUE(loop->runUntil([&] { return !recorder->messages.empty(); }));
  EXPECT_EQ(recorder->messages.front(), Json("one two"));

  // Results come back as JSON values; a throwing script gives an error.
  EXPECT_EQ(eval("({a: [1, 'x'], b: null})"), Json({{"a", {1, "x"}}, {"b", nullptr}}));
  // `done` tells that the callback ran and `error` what it brought, so a callback without an error
  // fails at its own assertion and not as a wait that ran out.
  std::optional<platform::WebViewError> error;
  bool done = false;
  web->evaluateJavaScript("throw new Error('boom')", [&](const auto&, const auto& e) {
    error = e;
    done = true;
  });
  ASSERT_TRUE(loop->runUntil([&] { return done; }));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, platform::WebViewError::kJavaScriptExceptionOccurred);
}

TEST_F(DesktopWebViewTest, HandlersComeAndGoWithTheContentController) {
  web->loadHTMLString("<html><body></body></html>", "");
  ASSERT_TRUE(waitFor("finish"));
  EXPECT_EQ(eval("typeof window.webkit.messageHandlers.postMessage"), Json("object"));
  auto late = std::make_shared<desktoptest::PageRecorder>();
  // The page is already loaded, so this checks that a new handler reaches a live page without a
  // reload. A recorder of its own keeps its messages apart from the fixture's.
  config->userContentController->addScriptMessageHandler(late, "late");
  eval("window.webkit.messageHandlers.late.postMessage(7); 0");
  ASSERT_TRUE(loop->runUntil([&] { return !late->messages.empty(); }));
  EXPECT_EQ(late->messages.front(), Json(7));
  config->userContentController->removeAllScriptMessageHandlers();
  // typeof gives "undefined" for the missing property instead of throwing, so the removal can be
  // read as an ordinary result.
  EXPECT_EQ(eval("typeof window.webkit.messageHandlers.postMessage"), Json("undefined"));
}

// Both loads end before any page content arrives, so neither may report "commit". The exact event
// lists also check that each failure is told once, with a different code for a refusal than for a
// timeout.
TEST_F(DesktopWebViewTest, LoadsThatGetNoPageFailProvisionally) {
  widgettest::RefusedPort refused;
  web->loadRequest({refused.url(), platform::URLRequestCachePolicy::UseProtocolCachePolicy, 10});
  ASSERT_TRUE(waitFor("fail-provisional -1004")) << ::testing::PrintToString(recorder->events);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "fail-provisional -1004"}));

  // No answer at all: the request's timeout, on the main loop's clock.
  recorder->events.clear();
  SilentPort silent;
  web->loadRequest({silent.url(), platform::URLRequestCachePolicy::UseProtocolCachePolicy, 10});
  // The load must have begun before the clock is moved, or the advance could pass before there is
  // a timeout to count down.
  ASSERT_TRUE(waitFor("start"));
  // The request allows 10 s, that is 10000 ms: at 9999 ms nothing but "start" may have been
  // reported, and the last millisecond brings the failure. This pins the limit exactly, without a
  // real ten-second wait.
  loop->advance(9999ms);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start"}));
  loop->advance(1ms);
  ASSERT_TRUE(waitFor("fail-provisional -1001"));
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "fail-provisional -1001"}));
}

TEST_F(DesktopWebViewTest, HttpsPagesLoadWhenTheirChainLeadsToTheExtraCaFile) {
  const auto& certs = testsupport::TestCerts::shared();
  ASSERT_TRUE(certs.ok());
  DesktopWebView::setExtraCaFile(certs.caFile);
  struct Case {
    const char* name;
    std::string cert, key;
    std::vector<std::string> want;
  };
  // A server the extra CA did not sign fails first: an accepted chain is remembered for the
  // process, so the order matters.
  for (const auto& c : std::vector<Case>{
           {"another CA", certs.unknownCaCert, certs.unknownCaKey, {"start", "fail-provisional"}},
           {"the extra CA", certs.serverCert, certs.serverKey, {"start", "commit", "finish"}},
       }) {
    SCOPED_TRACE(c.name);
    dhsim::SimulatorOptions options;
    options.tlsCertFile = c.cert;
    options.tlsKeyFile = c.key;
    dhsim::Simulator sim(options);
    ASSERT_TRUE(sim.start());
    // rfind from position 0 tests the prefix. Over plain http the second case would give the same
    // three events without any certificate being checked, so the scheme is made certain first.
    ASSERT_EQ(sim.widgetUrl().rfind("https://", 0), 0u);
    // The same recorder serves both cases; the first case's two events would otherwise count
    // towards the second's three.
    recorder->events.clear();
    web->loadRequest(
        {sim.widgetUrl(), platform::URLRequestCachePolicy::UseProtocolCachePolicy, 10});
    // Waiting for a number of events instead of a named one lets a wrong outcome end the wait too:
    // if the unknown CA were accepted, "start" and "commit" would reach the count of two and fail
    // the comparison.
    ASSERT_TRUE(loop->runUntil([&] { return recorder->events.size() >= c.want.size(); }));
    // A copy is edited, so that the failure's code can be cut off for the comparison.
    auto got = recorder->events;
    // The failure's code depends on what the TLS library saw; its stage does not.
    if (got.size() == 2 && got[1].rfind("fail-provisional", 0) == 0) got[1] = "fail-provisional";
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(DesktopWebViewTest, ScrollOffsetFollowsThePageBothWays) {
  web->loadHTMLString(
      "<html><body style='margin:0'><div style='height:3000px'></div></body></html>", "");
  ASSERT_TRUE(waitFor("finish"));
  // The page is 3000 high in a view of 480, so it can scroll by about 2520; 120 and 300 are both
  // within range and are not clamped.
  web->scrollView()->setContentOffset({0, 120});
  EXPECT_EQ(eval("window.scrollY"), Json(120));
  eval("window.scrollTo(0, 300); 0");
  // The page's own scrolling reaches the native side through the loop, so it is waited for and not
  // read at once.
  ASSERT_TRUE(loop->runUntil([&] { return web->scrollView()->contentOffset().y == 300; }));
}

TEST_F(DesktopWebViewTest, FocusInAnEditableFieldPostsTheKeyboardNotifications) {
  std::vector<std::string> seen;
  auto center = platform::NotificationCenter::defaultCenter();
  // Both observers write to one vector, so the test sees the order of showing and hiding as well
  // as their number.
  auto show = center->addObserver(platform::kKeyboardWillShowNotification,
                                  [&](const platform::Notification& n) { seen.push_back(n.name); });
  auto hide = center->addObserver(platform::kKeyboardWillHideNotification,
                                  [&](const platform::Notification& n) { seen.push_back(n.name); });
  web->loadHTMLString("<html><body><input id='i'><button id='b'>b</button></body></html>", "");
  ASSERT_TRUE(waitFor("finish"));
  // The button takes focus first and is not editable, so it must post nothing; the single
  // notification then comes from the input field.
  eval("document.getElementById('b').focus(); document.getElementById('i').focus(); 0");
  ASSERT_TRUE(loop->runUntil([&] { return seen.size() == 1; }));
  eval("document.getElementById('b').focus(); 0");
  ASSERT_TRUE(loop->runUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{platform::kKeyboardWillShowNotification,
                                            platform::kKeyboardWillHideNotification}));
  center->removeObserver(show);
  center->removeObserver(hide);
}

TEST_F(DesktopWebViewTest, TheKeyboardGoesWhenTheWindowsFocusMovesToAnotherWidgetAndComesBack) {
  std::vector<std::string> seen;
  auto center = platform::NotificationCenter::defaultCenter();
  auto show = center->addObserver(platform::kKeyboardWillShowNotification,
                                  [&](const platform::Notification& n) { seen.push_back(n.name); });
  auto hide = center->addObserver(platform::kKeyboardWillHideNotification,
                                  [&](const platform::Notification& n) { seen.push_back(n.name); });
  // A second widget in the same window to take the focus.
  auto other = DesktopWebView::create({0, 240, 320, 240});
  window->addSubview(other);
  web->loadHTMLString("<html><body><input id='i'></body></html>", "");
  ASSERT_TRUE(waitFor("finish"));
  // The web view needs the window's focus before focus on a field inside its page can count as the
  // keyboard being wanted.
  web->focus();
  eval("document.getElementById('i').focus(); 0");
  ASSERT_TRUE(loop->runUntil([&] { return seen.size() == 1; }));
  other->focus();
  ASSERT_TRUE(loop->runUntil([&] { return seen.size() == 2; }));
  // No script touches the page here: its input kept the focus within the page, so giving the web
  // view the window's focus back is enough to show the keyboard again.
  web->focus();
  ASSERT_TRUE(loop->runUntil([&] { return seen.size() == 3; }));
  // Nothing more: each change is told once.
  loop->runUntil([] { return false; }, 100ms);
  const auto& willShow = platform::kKeyboardWillShowNotification;
  const auto& willHide = platform::kKeyboardWillHideNotification;
  EXPECT_EQ(seen, (std::vector<std::string>{willShow, willHide, willShow}));
  center->removeObserver(show);
  center->removeObserver(hide);
  // The window holds `other` as a subview beyond this function's pointer, so it is taken out
  // explicitly.
  other->removeFromSuperview();
}

}  // namespace
