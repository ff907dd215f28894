// The cloud view's lifecycle: attach, heartbeat, readiness, load fallback, destroy.
#include "tests/cloud/CloudViewFixture.h"

namespace cloudtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives a view through its life: attach() puts it in a window, which creates the session view,
// the widget view and a socket, and removeFromSuperview() takes them down again. Session events
// are injected with event() and page messages with widget(). The effects are read back from the
// recording listener, the page's evaluated scripts, the recorded sockets and the log.
// loop->advance() moves timers by exact amounts, so 499 ms and 500 ms can be told apart. Events
// are recorded as a code with an optional value, such as "20005:true", and recorders are cleared
// after set-up wherever a comparison must cover only the later steps.
TEST_F(CloudViewTest, CreatingWithoutAttachingStartsNothing) {
  view = OmbrelView::initWithFrame({0, 0, 400, 800}, settings, nullptr);
  view->delegate = listener;
  // One second more than the 30 second heartbeat period, so a timer started by mere creation would
  // have fired once by now.
  loop->advance(seconds(31));
  EXPECT_EQ(sockets.createdCount(), 0u);
  EXPECT_FALSE(view->digitalHumanView);
  EXPECT_FALSE(view->widgetWebview);
  EXPECT_TRUE(view->heartTimer.expired());
  EXPECT_TRUE(listener->events().empty());
  // Without a session every control is a no-op; resume still reports its heartbeat.
  view->pause();
  view->mute(true);
  view->resetAudioDeviceConfigure();
  view->textQuery(std::string("hi"));
  view->resume();
  // Comparing the whole list also shows that the four calls before resume reported nothing.
  EXPECT_EQ(listener->events(), (std::vector<std::string>{"20001"}));
}

TEST_F(CloudViewTest, AttachLogsInWithTheConfiguredSessionAndWidget) {
  testsupport::LogCapture logs;
  attach();
  ASSERT_TRUE(view->digitalHumanView);
  ASSERT_TRUE(view->widgetWebview);
  EXPECT_EQ(view->subviews().size(), 2u);
  EXPECT_EQ(view->subviews()[0], view->digitalHumanView);
  EXPECT_EQ(view->subviews()[1], view->widgetWebview);
  // The default frame leaves a strip of 30 at the top and takes the rest of the view: 800 - 30 =
  // 770.
  EXPECT_EQ(view->widgetWebview->frame(), (platform::Rect{0, 30, 400, 770}));
  EXPECT_EQ(view->widgetWebview->url, "http://127.0.0.1:9/cloud/mobile/widget");
  auto config = view->digitalHumanView->clientConfig;
  ASSERT_TRUE(config);
  EXPECT_EQ(config->url, "ws://service.test/cloud/digital-human-demonstration");
  EXPECT_TRUE(config->heartbeatEnabled);
  EXPECT_EQ(config->heartbeatIntervalSeconds, 5);
  EXPECT_TRUE(config->reconnectEnabled);
  EXPECT_EQ(config->maxReconnectTimes, 5);
  EXPECT_EQ(config->reconnectSleepSeconds, 3);
  auto rtc = view->digitalHumanView->rtcSetting;
  ASSERT_TRUE(rtc);
  EXPECT_TRUE(rtc->hasAudio);
  EXPECT_FALSE(rtc->hasVideo);
  EXPECT_TRUE(rtc->isExportAudioRecord);
  EXPECT_EQ(rtc->audioSampleRate, 16000);
  // The connect message is checked twice: as stored on the session before the socket opens, and
  // below as the first text frame after it opens.
  EXPECT_EQ(view->digitalHumanView->connectMessage, view->private_getConnectMessage());
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-CLOUD-isAutoPublish: 0, hasAudio: 1"));
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-cloud sdk version: " + OmbrelView::version()));
  ASSERT_EQ(sockets.createdCount(), 1u);
  openSocket();
  // Must stop the test on failure, because front() on an empty list is undefined.
  ASSERT_FALSE(sockets.last()->sentTexts().empty());
  EXPECT_EQ(sockets.last()->sentTexts().front(), view->private_getConnectMessage());
}

TEST_F(CloudViewTest, CustomWidgetFrameAndNoWidget) {
  settings->widgetFrame = {10, 20, 100, 200};
  attach();
  ASSERT_TRUE(view->widgetWebview);
  EXPECT_EQ(view->widgetWebview->frame(), (platform::Rect{10, 20, 100, 200}));
  view->removeFromSuperview();
  // The view shares this settings object and reads it on attaching, so the change takes effect
  // with the next attach.
  settings->showWidget = false;
  attach();
  EXPECT_FALSE(view->widgetWebview);
  view->sendCommand("X", Json("y"));  // goes nowhere
}

TEST_F(CloudViewTest, HeartbeatEveryThirtySecondsAndOnResume) {
  attach();
  loop->advance(seconds(29));
  // Attaching reports other events of its own, so the list is searched for the heartbeat code
  // instead of being compared with an empty one.
  for (const auto& e : listener->events()) EXPECT_NE(e, "20001");
  listener->clear();
  loop->advance(seconds(1));
  EXPECT_EQ(listener->events(), (std::vector<std::string>{"20001"}));
  // Resume reports a heartbeat at once, without waiting for the next period.
  view->resume();
  EXPECT_EQ(listener->events(), (std::vector<std::string>{"20001", "20001"}));
  loop->advance(seconds(30));
  // Three in all: the tick at 30 s, the resume, and the tick at 60 s. A second timer begun by
  // resume would make four.
  EXPECT_EQ(listener->events().size(), 3u);
  // Removal stops the timer.
  view->removeFromSuperview();
  listener->clear();
  // Three full periods, enough for three ticks if the timer had survived.
  loop->advance(seconds(90));
  for (const auto& e : listener->events()) EXPECT_NE(e, "20001");
}

TEST_F(CloudViewTest, LoadingReportedOnlyOnChange) {
  attach();
  view->private_onLoading(false);  // attaching already reported loading
  listener->clear();
  view->private_onLoading(true);
  // The repeated value is swallowed: three calls after the clear give two events.
  view->private_onLoading(true);
  view->private_onLoading(false);
  EXPECT_EQ(listener->events(), (std::vector<std::string>{"20005:true", "20005:false"}));
}

// No page message is posted here: with showWidget off, the view must not wait for an onload that
// can never come before it reports 20000:true.
TEST_F(CloudViewTest, ReadinessWithoutWidgetDependsOnTheDigitalHumanAlone) {
  settings->showWidget = false;
  attach();
  listener->clear();
  event(tavelin::DH_LIB_OPENING);
  event(tavelin::DH_LIB_WS_SUCCESS);
  event(tavelin::DH_LIB_OPEN);
  EXPECT_EQ(listener->events(), (std::vector<std::string>{"20007", "20005:false", "20000:true"}));
}

TEST_F(CloudViewTest, ReadinessWithWidgetSendsOninitThenRtcStatus) {
  testsupport::LogCapture logs;
  settings->appKey = "secret-key";
  attach();
  ASSERT_TRUE(page());
  listener->clear();
  widget(R"({"type":"onload"})");
  ASSERT_FALSE(listener->events().empty());
  // The page is loaded but the session is not open yet, so readiness is reported as false, and
  // WS_STATUS below tells the page the same about the connection.
  EXPECT_EQ(listener->events().back(), "20000:false");
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_EQ(scripts()[0],
            R"(handleCommandReceived({"message":{"connected":false},"type":"WS_STATUS"}))");
  // Both recorders are emptied so that the second half sees just what the session events cause.
  page()->clearEvaluatedScripts();
  listener->clear();
  event(tavelin::DH_LIB_OPENING);
  event(tavelin::DH_LIB_WS_SUCCESS);
  event(tavelin::DH_LIB_OPEN);
  EXPECT_EQ(listener->events(), (std::vector<std::string>{"20007", "20005:false", "20000:true"}));
  auto s = scripts();
  ASSERT_EQ(s.size(), 2u);
  // The settings travel as JSON text inside the message, not as a nested object, so dump() below
  // escapes their quotes once more.
  const std::string settingsText = tavelin::DHJsonUtil::formatModelToString(*settings).value_or("");
  const Json oninit = {{"type", "ONINIT"}, {"message", settingsText}};
  EXPECT_EQ(s[0], "handleCommandReceived(" + oninit.dump() + ")");
  EXPECT_EQ(s[1], R"(handleCommandReceived({"message":{"successed":true},"type":"RTC_STATUS"}))");
  // The settings text sent to the page includes appKey, so each captured line is searched to show
  // that the key does not reach the log with it.
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.find("secret-key"), std::string::npos) << line;
}

TEST_F(CloudViewTest, LoadFallbackAssumesTheWidgetAfterHalfASecond) {
  testsupport::LogCapture logs;
  attach();
  event(tavelin::DH_LIB_OPENING);
  event(tavelin::DH_LIB_OPEN);
  listener->clear();
  view->loadFinish();
  // One millisecond short of the half second; the single millisecond added next must tip it over.
  loop->advance(milliseconds(499));
  EXPECT_FALSE(view->isWidgetLoaded);
  loop->advance(milliseconds(1));
  EXPECT_TRUE(view->isWidgetLoaded);
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-未接收到widget onload消息，至widgetLoaded为true"));
  EXPECT_EQ(listener->events(), (std::vector<std::string>{"20000:true"}));
  // ONINIT went out, WS_STATUS did not; the page's own onload is then ignored.
  auto s = scripts();
  // Here RTC_STATUS precedes ONINIT, the reverse of the order when onload arrives before the
  // session opens.
  ASSERT_EQ(s.size(), 2u);  // RTC_STATUS, ONINIT
  EXPECT_NE(s[1].find("\"ONINIT\""), std::string::npos);
  widget(R"({"type":"onload"})");
  EXPECT_EQ(scripts().size(), 2u);
  EXPECT_EQ(listener->events().size(), 1u);
}

// When onload arrives inside the half second, the pending fallback finds the flag already set and
// must neither report readiness again nor write its log line.
TEST_F(CloudViewTest, LoadFallbackFindsOnloadAlreadyThere) {
  attach();
  view->loadFinish();
  widget(R"({"type":"onload"})");
  listener->clear();
  testsupport::LogCapture logs;
  loop->advance(milliseconds(600));
  EXPECT_TRUE(listener->events().empty());
  EXPECT_FALSE(logs.contains("未接收到widget onload消息"));
}

TEST_F(CloudViewTest, DestroyTwiceAndRemovalEndEverything) {
  attach();
  openSocket();
  // The view drops its own references on removal, so these copies keep both objects alive for the
  // checks that follow.
  auto session = view->digitalHumanView;
  auto widgetView = view->widgetWebview;
  testsupport::LogCapture logs;
  view->removeFromSuperview();
  EXPECT_EQ(logs.count("KORVU-DH-LOG-CLOUD-destroy"), 1u);
  EXPECT_FALSE(view->digitalHumanView);
  EXPECT_FALSE(view->widgetWebview);
  EXPECT_TRUE(view->heartTimer.expired());
  EXPECT_TRUE(view->subviews().empty());
  EXPECT_FALSE(widgetView->webview);
  // At least one close is required; closing more than once is accepted.
  EXPECT_GE(sockets.last()->closeCalls(), 1);
  // The session must no longer refer back to the view, or late session events could still reach
  // it.
  EXPECT_TRUE(session->delegate.expired());
  logs.clear();
  view->destroy();
  // The whole log is compared: with nothing left to take down, a second destroy writes its own
  // line and no other.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"KORVU-DH-LOG-CLOUD-destroy"}));
  // The flags stay as they were; a new attach starts a new session.
  window->addSubview(view);
  EXPECT_TRUE(view->digitalHumanView);
  EXPECT_EQ(sockets.createdCount(), 2u);
}

TEST_F(CloudViewTest, DeallocLogsOnce) {
  testsupport::LogCapture logs;
  attach();
  view->removeFromSuperview();
  view.reset();
  // Queued work may still hold a reference to the view, so it runs out before the line is counted.
  loop->runUntilIdle();
  EXPECT_EQ(logs.count("KORVU-DH-LOG-CLOUD-dealloc"), 1u);
}

}  // namespace
}  // namespace cloudtest
