/*
 * Exercises the headless web view on its own: loads over HTTP, HTTPS and from HTML text, script
 * evaluation, page messages and scrolling. A load call returns before any callback; for a network
 * load a worker thread fetches the page, and the outcome reaches the recorder through the main
 * loop. Load tests therefore start a load, wait for a number of events and compare the recorded
 * words, so that a missing or unexpected callback fails them. A local simulator or a refusing port
 * plays the server.
 */
#include "platform/headless/HeadlessWebView.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/Simulator.h"
#include "sim/TestCertificates.h"
#include "sim/WidgetPage.h"
#include "tests/widget/WebViewTestSupport.h"

using platform::WebViewError;
using platform::headless::HeadlessWebView;
using widgettest::NavigationRecorder;

namespace {

// Destruction runs from the last member up: the view goes first, then the recorder, then the loop,
// so the view is gone before its main loop is uninstalled.
class HeadlessWebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web = HeadlessWebView::create({0, 0, 400, 800});
    web->setNavigationDelegate(recorder);
  }

  // Waits for the worker thread's answer, then lets everything posted run.
  bool waitForEvents(size_t count) {
    // The count is a minimum. The idle run afterwards lets a surplus event that is already posted
    // arrive too, and a caller that compares the full list then sees it.
    bool ok = main.loop->runUntil([&] { return recorder->events.size() >= count; });
    main.loop->runUntilIdle();
    return ok;
  }

  widgettest::VirtualMainLoop main;
  std::shared_ptr<NavigationRecorder> recorder = std::make_shared<NavigationRecorder>();
  std::shared_ptr<HeadlessWebView> web;
};

class RecordingHandler : public platform::ScriptMessageHandler {
 public:
  void didReceiveScriptMessage(platform::UserContentController&,
                               const platform::ScriptMessage& message) override {
    received.push_back(message);
  }
  std::vector<platform::ScriptMessage> received;
};

TEST_F(HeadlessWebViewTest, HttpPageGivesStartCommitFinishAndKeepsTheBody) {
  dhsim::Simulator sim;
  ASSERT_TRUE(sim.start());
  web->loadRequest(platform::URLRequest{sim.widgetUrl(), {}, 10.0});
  EXPECT_TRUE(recorder->events.empty());  // nothing is delivered inside the call
  ASSERT_TRUE(waitForEvents(3));
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "commit", "finish"}));
  EXPECT_EQ(web->statusCode(), 200);
  EXPECT_EQ(web->pageContent(), dhsim::WidgetPage::html());
  EXPECT_EQ(web->url(), sim.widgetUrl());
}

// A 404 is still a response, so it commits and finishes just like a 200 instead of being reported
// as a failed load.
TEST_F(HeadlessWebViewTest, AnyHttpResponseCommitsAndFinishes) {
  dhsim::Simulator sim;
  ASSERT_TRUE(sim.start());
  web->loadRequest(
      platform::URLRequest{"http://127.0.0.1:" + std::to_string(sim.port()) + "/nothing"});
  ASSERT_TRUE(waitForEvents(3));
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "commit", "finish"}));
  EXPECT_EQ(web->statusCode(), 404);
}

// The URLs fail for different reasons: a refused connection, an unsupported scheme, and an IPv6
// host whose bracket is never closed. Each still reports start first, so the delegate sees the
// same pair of events whichever way the load fails.
TEST_F(HeadlessWebViewTest, FailuresBeforeAnyResponseAreProvisional) {
  widgettest::RefusedPort refused;
  ASSERT_NE(refused.port(), 0);
  struct Case {
    std::string url;
    int64_t code;
  };
  const Case cases[] = {
      {refused.url(), WebViewError::kCannotConnectToHost},
      {"ftp://127.0.0.1/file", WebViewError::kUnsupportedURL},
      {"http://[::1", WebViewError::kBadURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    recorder->events.clear();
    web->loadRequest(platform::URLRequest{c.url, {}, 10.0});
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"start", "fail-provisional " + std::to_string(c.code)}));
    EXPECT_FALSE(recorder->lastError.description.empty());
  }
}

TEST_F(HeadlessWebViewTest, HttpsVerifiesTheCertificateChain) {
  dhsim::TestCertificates ca;
  ASSERT_TRUE(ca.valid());
  auto issued = ca.issue({"127.0.0.1"});
  std::string dir = dhsim::TestCertificates::makeTempDir();
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(dhsim::TestCertificates::writeFile(dir + "/cert.pem", issued.certPem));
  ASSERT_TRUE(dhsim::TestCertificates::writeFile(dir + "/key.pem", issued.keyPem));
  dhsim::SimulatorOptions options;
  options.tlsCertFile = dir + "/cert.pem";
  options.tlsKeyFile = dir + "/key.pem";
  dhsim::Simulator sim(options);
  ASSERT_TRUE(sim.start());
  ASSERT_EQ(sim.widgetUrl().rfind("https://", 0), 0u);

  // The test CA is not in the system trust store: the page must not load.
  web->loadRequest(platform::URLRequest{sim.widgetUrl(), {}, 10.0});
  ASSERT_TRUE(waitForEvents(2));
  ASSERT_EQ(recorder->events.size(), 2u);
  EXPECT_EQ(recorder->events[0], "start");
  // Two codes are accepted: what matters is that the load fails before it commits.
  EXPECT_TRUE(recorder->events[1] == "fail-provisional -1202" ||
              recorder->events[1] == "fail-provisional -1200")
      << recorder->events[1];
  EXPECT_TRUE(web->pageContent().empty());

  // Trusting the test CA as an extra CA lets the same page load.
  ASSERT_TRUE(dhsim::TestCertificates::writeFile(dir + "/ca.pem", ca.caPem()));
  platform::headless::HeadlessWebView::setExtraCaFile(dir + "/ca.pem");
  web->loadRequest(platform::URLRequest{sim.widgetUrl(), {}, 10.0});
  // Five includes the first load: its start and failure are events 0 and 1, so the new start,
  // commit and finish are 2, 3 and 4.
  bool loaded = waitForEvents(5);
  // The CA file is a static setting, not one of this view. It is put back before the assertion
  // because a failed ASSERT returns from the test and would leave the test CA in force for later
  // tests.
  platform::headless::HeadlessWebView::setExtraCaFile("");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(recorder->events[3], "commit");
  EXPECT_EQ(recorder->events[4], "finish");
  EXPECT_FALSE(web->pageContent().empty());
}

// HTML text needs no answer from a worker thread, so one idle run delivers all three events
// without a real-time wait.
TEST_F(HeadlessWebViewTest, HtmlTextLoadsAtOnceButPosted) {
  web->loadHTMLString("<p>hi</p>", "https://example.invalid/");
  EXPECT_TRUE(recorder->events.empty());
  main.loop->runUntilIdle();
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "commit", "finish"}));
  EXPECT_EQ(web->pageContent(), "<p>hi</p>");
  EXPECT_EQ(web->url(), "https://example.invalid/");
}

// The refused load is replaced before the loop runs, so not even its start is reported, and the
// first three events belong to the HTML text. A late failure from it would show as an extra word
// in the final list of six.
TEST_F(HeadlessWebViewTest, ANewerLoadReplacesTheOneInProgress) {
  widgettest::RefusedPort refused;
  dhsim::Simulator sim;
  ASSERT_TRUE(sim.start());
  web->loadRequest(platform::URLRequest{refused.url(), {}, 10.0});
  web->loadHTMLString("<p>second</p>", "");
  main.loop->runUntilIdle();
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "commit", "finish"}));
  // A third load, answered after the refused one would have failed: the abandoned request
  // reports nothing.
  web->loadRequest(platform::URLRequest{sim.widgetUrl(), {}, 10.0});
  ASSERT_TRUE(waitForEvents(6));
  EXPECT_EQ(recorder->events,
            (std::vector<std::string>{"start", "commit", "finish", "start", "commit", "finish"}));
}

// Scripts are recorded, not run, so a completion gets neither a value nor an error. It is also
// posted: the count stays 0 until the loop runs.
TEST_F(HeadlessWebViewTest, KeepsEveryScriptInOrderAndCompletesWithoutResult) {
  std::vector<std::string> observed;
  web->setScriptObserver([&](const std::string& s) { observed.push_back(s); });
  int completions = 0;
  web->evaluateJavaScript("a()");
  web->evaluateJavaScript("b()", [&](const auto& result, const auto& error) {
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(error.has_value());
    ++completions;
  });
  EXPECT_EQ(completions, 0);
  main.loop->runUntilIdle();
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(web->evaluatedScripts(), (std::vector<std::string>{"a()", "b()"}));
  EXPECT_EQ(observed, web->evaluatedScripts());
}

TEST_F(HeadlessWebViewTest, PostedValuesReachOnlyRegisteredHandlersOnTheLoop) {
  auto handler = std::make_shared<RecordingHandler>();
  auto controller = web->configuration()->userContentController;
  ASSERT_TRUE(controller->addScriptMessageHandler(handler, "postMessage"));
  EXPECT_FALSE(controller->addScriptMessageHandler(handler, "postMessage"));  // name taken

  web->postScriptMessage("postMessage", nlohmann::json{{"type", "onload"}});
  web->postScriptMessage("other", "dropped");
  EXPECT_TRUE(handler->received.empty());
  main.loop->runUntilIdle();
  ASSERT_EQ(handler->received.size(), 1u);
  EXPECT_EQ(handler->received[0].name, "postMessage");
  EXPECT_EQ(handler->received[0].body, (nlohmann::json{{"type", "onload"}}));

  // Removed before delivery: the value is dropped.
  web->postScriptMessage("postMessage", 1);
  // The handler is looked up on delivery, not when the value is posted, so removing it in between
  // is enough to drop the 1.
  controller->removeScriptMessageHandlerForName("postMessage");
  main.loop->runUntilIdle();
  EXPECT_EQ(handler->received.size(), 1u);
  EXPECT_TRUE(controller->handlerNames().empty());
}

TEST_F(HeadlessWebViewTest, ScrollViewFillsTheWebViewAndReportsOffsets) {
  struct ScrollRecorder : platform::ScrollViewDelegate {
    void scrollViewDidScroll(platform::ScrollView& s) override {
      offsets.push_back(s.contentOffset());
    }
    std::vector<platform::Point> offsets;
  };
  auto scroll = web->scrollView();
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->superview().get(), web.get());
  EXPECT_EQ(scroll->frame(), (platform::Rect{0, 0, 400, 800}));
  auto listener = std::make_shared<ScrollRecorder>();
  scroll->setDelegate(listener);
  scroll->setContentOffset({0, 120});
  scroll->setContentOffset({0, 120});  // unchanged: no report
  EXPECT_EQ(scroll->contentOffset(), (platform::Point{0, 120}));
  // Scrolling changes the content offset and leaves the frame as it was, whereas resizing the web
  // view below does resize the scroll view.
  EXPECT_EQ(scroll->frame(), (platform::Rect{0, 0, 400, 800}));
  EXPECT_EQ(listener->offsets, (std::vector<platform::Point>{{0, 120}}));
  web->setFrame({10, 10, 300, 500});
  EXPECT_EQ(scroll->frame().size, (platform::Size{300, 500}));
}

// Start is delivered first, then the server stays silent. Releasing the view must end the transfer
// without a failure callback, so start remains the sole event.
TEST_F(HeadlessWebViewTest, DestroyingTheViewMidLoadStopsTheWorkerAtOnce) {
  dhsim::Simulator sim;
  sim.setStallUpgrade(true);  // keeps the connection open without an answer
  ASSERT_TRUE(sim.start());
  web->loadRequest(platform::URLRequest{sim.widgetUrl(), {}, 10.0});
  main.loop->runUntilIdle();
  web.reset();  // joins the worker, abandoning the transfer
  main.loop->runUntilIdle();
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start"}));
}

}  // namespace
