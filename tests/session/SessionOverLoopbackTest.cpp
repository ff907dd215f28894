// The session view over loopback against the simulator, with the real WebSocket backend, the
// network room and the headless web view: login connects, CONNECT is answered, the room is
// joined, the digital human joins and its video shows; the widget page loaded from the
// simulator carries a question to the service and the answer back; logout ends everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/session/DigitalHumanView.h"
#include "core/util/DHJsonUtil.h"
#include "core/widget/DHWidgetWebView.h"
#include "korvu/KorvuRtcRoomFactory.h"
#include "platform/AppInfo.h"
#include "platform/RunLoop.h"
#include "platform/Window.h"
#include "platform/headless/HeadlessAppInfo.h"
#include "platform/headless/HeadlessWebView.h"
#include "sim/Simulator.h"
#include "testsupport/FakeMediaEngine.h"
#include "testsupport/LogCapture.h"

using namespace std::chrono_literals;
using dhsim::Record;
using dhsim::RoomRecord;
using platform::RunLoop;
using tavelin::DHEventObject;
using tavelin::DHMessage;
using tavelin::DigitalHumanView;
using tavelin::Json;

namespace {

// Session events and messages arrive on the main thread, the RTC callbacks on the room's.
class SessionListener : public tavelin::DigitalHumanDelegate {
 public:
  void onDigitalHumanEventUpdate(int32_t event, const DHEventObject&) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  void onMessage(const DHMessage& message) override {
    std::lock_guard lock(mutex_);
    // Messages that are not text are dropped here, so texts() lists the text ones in order of
    // arrival.
    if (message.isText()) texts_.push_back(message.text());
  }
  void onRoomEventUpdate(const korvu::RtcRoomEvent& event) override {
    std::lock_guard lock(mutex_);
    roomEvents_.push_back(event.rtcRoomEventType);
  }
  void remoteVideoView(korvu::RTCRemoteVideoView*, platform::Size size) override {
    // Only the latest size is kept, and it may be written on the room's thread while a test polls
    // videoSize().
    std::lock_guard lock(mutex_);
    videoSize_ = size;
  }
  std::vector<int32_t> events() const {
    // The getters return copies made under the lock, so a test can walk the list while the other
    // thread appends to it.
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  platform::Size videoSize() const {
    std::lock_guard lock(mutex_);
    return videoSize_;
  }
  // Counts from the listener's creation, since nothing here clears the list. A test that wants a
  // second open must therefore wait for a total of 2, not for one more.
  size_t count(int32_t event) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }
  bool sawRoomEvents() const {
    std::lock_guard lock(mutex_);
    return !roomEvents_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int32_t> events_;
  std::vector<std::string> texts_;
  std::vector<int32_t> roomEvents_;
  // An empty size means that none was reported yet, so a wait for 720 by 1280 cannot succeed too
  // early.
  platform::Size videoSize_{0, 0};
};

// The host's glue between the widget page and the session, as the cloud view does it for
// "message": the page's text goes to the service.
class WidgetGlue : public tavelin::DHWidgetWebViewDelegate {
 public:
  void setWebViewConfig(const std::shared_ptr<platform::WebViewConfiguration>&) override {}
  void loadFinish() override { ++finished; }
  // The page's message is a JSON string whose text is again JSON, so it is parsed a second time.
  // From {"type":"message","content":"..."} only content is used, and it goes to the service
  // unchanged. Text that does not parse, or content that is missing or not a string, is dropped
  // silently.
  void handleReceiveMessage(const Json& message) override {
    auto parsed = tavelin::DHJsonUtil::formatStringToDictionary(message.get<std::string>());
    if (!parsed || !parsed->contains("content") || !(*parsed)["content"].is_string()) return;
    // The weak pointer keeps the glue from holding the session alive. Once the session is gone, a
    // late page message is ignored.
    if (auto s = session.lock()) s->sendMessage((*parsed)["content"].get<std::string>());
  }
  std::weak_ptr<DigitalHumanView> session;
  int finished = 0;
};

// The body is a string holding escaped JSON, not a nested object. The test compares the first text
// the simulator received with this one character for character, and the ticket must name the same
// room, loopback-room.
const std::string kConnect =
    R"({"action":"CONNECT","body":"{\"appId\":\"app-1\",\"appKey\":\"key-secret\",)"
    R"(\"parameters\":{\"roomName\":\"loopback-room\"}}"})";

class SessionOverLoopbackTest : public ::testing::Test {
 protected:
  // The main loop and the shared app info are in place before the session is created, and the
  // simulator is started before its address is read. A failed ASSERT here skips the test body but
  // still runs TearDown(), which is why that checks its pointers.
  void SetUp() override {
    tavelin::DigitalHumanRtcView::resetStatus();
    loop = RunLoop::create(RunLoop::ClockKind::Virtual);
    RunLoop::setMain(loop);
    app = std::make_shared<platform::HeadlessAppInfo>();
    app->setInfoValue(platform::AppInfo::kMicrophoneUsageKey, "mic");
    app->setAuthorizationStatus(platform::CaptureMediaType::Audio,
                                platform::AuthorizationStatus::Authorized);
    platform::AppInfo::setShared(app);
    // The simulator's room answers with stand-in SDP: its network rooms carry no media.
    testsupport::FakeMediaEngine::installForNetworkRooms();
    sim = std::make_unique<dhsim::Simulator>();
    ASSERT_TRUE(sim->start());
    // The tests dereference roomServer() without a check of their own and rely on this one.
    ASSERT_NE(sim->roomServer(), nullptr);
    window = platform::Window::create({0, 0, 360, 640});
    session = DigitalHumanView::initWithFrame({0, 0, 360, 640});
    window->addSubview(session);
    listener = std::make_shared<SessionListener>();
    session->delegate = listener;
    config = std::make_shared<tavelin::ClientConfig>();
    config->url = sim->url();
    settings = tavelin::RtcSettings::create();
  }
  // The widget goes first, then the session logs out while the simulator is still there to see it.
  // The loop is drained before the simulator is destroyed, so that work left by the logout still
  // finds its peer. The process-wide settings are cleared last, so the next test does not inherit
  // them.
  void TearDown() override {
    if (widget) widget->removeFromSuperview();
    widget.reset();
    if (session) session->logout();
    session.reset();
    window.reset();
    loop->runUntilIdle();
    sim.reset();
    korvu::KorvuRtcRoomFactory::setFactory(nullptr);
    platform::AppInfo::setShared(nullptr);
    tavelin::DigitalHumanRtcView::resetStatus();
    RunLoop::setMain(nullptr);
  }
  // The session's work runs on the main loop: every wait runs it.
  bool simGot(const std::string& action, size_t count = 1) {
    // At least `count` messages are enough, and the total runs from the simulator's start. The
    // result is false if the wait ends first.
    return loop->runUntil([&] { return sim->messagesWithAction(action).size() >= count; });
  }
  // Connection 0 matches any connection. With a ticket's connection number, a record of some other
  // socket does not count.
  bool simHas(Record::Kind kind, int connection = 0) {
    return loop->runUntil([&] {
      for (const auto& r : sim->records()) {
        if (r.kind == kind && (connection == 0 || r.connection == connection)) return true;
      }
      return false;
    });
  }
  // `count` is the total since SetUp(), so after a reboot the second open is waited for with 2.
  bool waitEvent(int32_t event, size_t count = 1) {
    return loop->runUntil([&] { return listener->count(event) >= count; });
  }

  // Declared first, so it is destroyed after the other members and still captures what they log on
  // their way out.
  testsupport::LogCapture logs;
  std::shared_ptr<RunLoop> loop;
  std::shared_ptr<platform::HeadlessAppInfo> app;
  std::unique_ptr<dhsim::Simulator> sim;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<DigitalHumanView> session;
  std::shared_ptr<SessionListener> listener;
  std::shared_ptr<tavelin::ClientConfig> config;
  std::shared_ptr<tavelin::RtcSettings> settings;
  std::shared_ptr<tavelin::DHWidgetWebView> widget;
};

}  // namespace

TEST_F(SessionOverLoopbackTest, LoginJoinsTheTicketRoomAndLogoutEndsEverything) {
  dhsim::RoomServer& room = *sim->roomServer();
  session->login(kConnect, config, settings, nullptr);
  ASSERT_TRUE(waitEvent(tavelin::DH_LIB_OPEN)) << ::testing::PrintToString(listener->events());
  // The whole list is compared, so an extra, repeated or swapped event fails the test, not just a
  // missing one.
  EXPECT_EQ(listener->events(), (std::vector<int32_t>{10000, 10001, 10002, 10003, 10004}));

  // CONNECT went first, as the caller wrote it, and got a ticket for the asked room.
  auto texts = sim->texts();
  ASSERT_FALSE(texts.empty());
  // Only the first text is compared, because the client may send others, such as heartbeats, after
  // it.
  EXPECT_EQ(texts.front(), kConnect);
  auto tickets = sim->tickets();
  ASSERT_EQ(tickets.size(), 1u);
  const dhsim::RoomTicket ticket = tickets[0];
  EXPECT_EQ(ticket.roomName, "loopback-room");
  ASSERT_TRUE(session->rtcParams);
  EXPECT_EQ(session->rtcParams->roomName, ticket.roomName);
  EXPECT_EQ(session->rtcParams->rtcServerUrl, room.url());
  // The ticket's token is a credential, so it must not appear in the captured log.
  EXPECT_FALSE(logs.contains(ticket.clientToken));

  // The room saw the client join with the ticket and subscribe to the digital human.
  auto joins = room.records(RoomRecord::Kind::Join);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].room, ticket.roomName);
  EXPECT_EQ(joins[0].token, ticket.clientToken);
  // The room records ids as numbers while the ticket carries them as strings, so they are compared
  // as text.
  EXPECT_EQ(std::to_string(joins[0].id), ticket.clientId);
  auto subscriptions = room.records(RoomRecord::Kind::Subscribe);
  ASSERT_FALSE(subscriptions.empty());
  EXPECT_EQ(std::to_string(subscriptions[0].feed), ticket.feedId);
  // The size reaches the listener on the room's thread, beside the open event.
  EXPECT_TRUE(loop->runUntil([&] {
    return listener->videoSize() == platform::Size{720, 1280};
  })) << listener->videoSize().description();
  EXPECT_TRUE(loop->runUntil([&] { return listener->sawRoomEvents(); }));
  ASSERT_TRUE(session->digitalHumanRtcView);
  EXPECT_TRUE(session->getRtcRoom());

  session->logout();
  // The closed event must already be there when logout() returns, so it is read without a wait.
  // The simulator learns of the end over the network, so the checks on its side run the loop.
  EXPECT_EQ(listener->events().back(), tavelin::DH_LIB_CLOSED);
  EXPECT_FALSE(session->digitalHumanRtcView);
  EXPECT_TRUE(simHas(Record::Kind::Closed, ticket.connection));
  EXPECT_TRUE(loop->runUntil([&] { return sim->openSessions() == 0; }));
  EXPECT_TRUE(loop->runUntil([&] { return !room.records(RoomRecord::Kind::Leave).empty(); }));
  EXPECT_TRUE(loop->runUntil([&] { return room.openSessions() == 0; }));
  // Nothing of the ended session runs on: no heartbeat goes out after logout.
  size_t beats = sim->messagesWithAction("HEART_BEAT").size();
  loop->advance(12s);
  loop->runUntilIdle();
  EXPECT_EQ(sim->messagesWithAction("HEART_BEAT").size(), beats);
  // A single opening event shows that logout did not set off a reconnect during those 12 seconds
  // either.
  EXPECT_EQ(listener->count(tavelin::DH_LIB_OPENING), 1u);
}

TEST_F(SessionOverLoopbackTest, WidgetPageCarriesAQuestionAndTheAnswerComesBack) {
  session->login(kConnect, config, settings, nullptr);
  ASSERT_TRUE(waitEvent(tavelin::DH_LIB_OPEN));

  auto glue = std::make_shared<WidgetGlue>();
  // Set before the page is loaded, so that any message from the page already finds its session.
  glue->session = session;
  widget = tavelin::DHWidgetWebView::initWithFrame({0, 30, 360, 610}, sim->widgetUrl());
  widget->delegate = glue;
  window->addSubview(widget);
  ASSERT_TRUE(loop->runUntil([&] { return glue->finished == 1; }));
  // The headless class gives the test what a page would do or see: it can post script messages and
  // list the scripts that were run.
  auto page = std::dynamic_pointer_cast<platform::headless::HeadlessWebView>(widget->webview);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->statusCode(), 200);
  EXPECT_FALSE(page->pageContent().empty());
  EXPECT_TRUE(simHas(Record::Kind::HttpGet));

  // The page asks a question; the service's answer reaches the listener and then the page.
  const std::string question = R"({"action":"TEXT_QUERY","requestId":"q-1","body":"你好"})";
  // The question is wrapped twice: it becomes the string content of an object, and that object is
  // dumped to text and sent as one JSON string. handleReceiveMessage() undoes the two layers in
  // reverse, so the service must get exactly `question`.
  page->postScriptMessage(tavelin::DHWidgetWebView::kMessageHandlerName,
                          Json(Json{{"type", "message"}, {"content", question}}.dump()));
  ASSERT_TRUE(simGot("TEXT_QUERY"));
  EXPECT_EQ(sim->messagesWithAction("TEXT_QUERY").front(), question);
  ASSERT_TRUE(loop->runUntil([&] {
    // The list also holds other texts, such as the CONNECT reply, so the answer is picked by its
    // action name, which is the same as the question's.
    for (auto& t : listener->texts()) {
      if (t.find("\"TEXT_QUERY\"") != std::string::npos) return true;
    }
    return false;
  }));
  std::string answer;
  for (auto& t : listener->texts()) {
    if (t.find("\"TEXT_QUERY\"") != std::string::npos) answer = t;
  }
  auto reply = tavelin::DHJsonUtil::formatStringToDictionary(answer);
  ASSERT_TRUE(reply);
  // The request id ties the answer to this question.
  EXPECT_EQ((*reply)["requestId"], "q-1");
  // The glue only carries text from the page to the service, so the test hands the answer to the
  // widget itself. It must arrive as a script call that is recorded by the time sendMessage()
  // returns.
  widget->sendMessage(answer);
  ASSERT_FALSE(page->evaluatedScripts().empty());
  // With a start position of 0, rfind can match only at the very beginning: it gives 0 if the
  // script starts with the call and npos otherwise.
  EXPECT_EQ(page->evaluatedScripts().back().rfind("handleMessageReceived(", 0), 0u);
  EXPECT_NE(page->evaluatedScripts().back().find("q-1"), std::string::npos);
}

TEST_F(SessionOverLoopbackTest, RebootStartsANewSocketAndRoom) {
  dhsim::RoomServer& room = *sim->roomServer();
  session->login(kConnect, config, settings, nullptr);
  ASSERT_TRUE(waitEvent(tavelin::DH_LIB_OPEN));
  session->reboot(kConnect);
  // The first open is still in the list, so the new session is up only when the total reaches 2.
  ASSERT_TRUE(waitEvent(tavelin::DH_LIB_OPEN, 2));
  // One closed event for the old session, but two tickets, two CONNECTs and two joins in all. The
  // open sessions settle at 1 on each side, which shows that the old ones really ended.
  EXPECT_EQ(listener->count(tavelin::DH_LIB_CLOSED), 1u);
  EXPECT_EQ(sim->tickets().size(), 2u);
  EXPECT_EQ(sim->messagesWithAction("CONNECT").size(), 2u);
  EXPECT_TRUE(loop->runUntil([&] { return sim->openSessions() == 1; }));
  EXPECT_EQ(room.records(RoomRecord::Kind::Join).size(), 2u);
  EXPECT_TRUE(loop->runUntil([&] { return room.openSessions() == 1; }));
}

// Reconnection and re-login wait on the virtual clock: advance it until `done` holds.
TEST_F(SessionOverLoopbackTest, ADroppedSocketAndAnRtcHangUpBothComeBackToOpen) {
  // Each round gives the loop up to 20 ms to meet the condition, then moves the virtual clock by
  // 100 ms so that delayed retries come due. 600 rounds cover 60 virtual seconds, and the last
  // done() catches what the final advance brought about.
  auto advanceUntil = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 600; ++i) {
      if (loop->runUntil(done, std::chrono::milliseconds(20))) return true;
      loop->advance(std::chrono::milliseconds(100));
    }
    return done();
  };
  // `from` is an earlier size of the list, which only grows, so it is always a valid start.
  auto eventsSince = [&](size_t from) {
    auto all = listener->events();
    return std::vector<int32_t>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  };
  // Checks for a subsequence, so other events may come in between. For wanted {10000, 10001}, seen
  // {10000, 10006, 10001} moves next to 2 and passes, while {10001, 10000} stops at 1 and fails.
  auto inOrder = [](const std::vector<int32_t>& seen, const std::vector<int32_t>& wanted) {
    size_t next = 0;
    for (int32_t e : seen) {
      if (next < wanted.size() && e == wanted[next]) ++next;
    }
    return next == wanted.size();
  };
  dhsim::RoomServer& room = *sim->roomServer();
  // Set before login, since without it a lost socket is not reconnected.
  config->reconnectEnabled = true;
  session->login(kConnect, config, settings, nullptr);
  ASSERT_TRUE(waitEvent(tavelin::DH_LIB_OPEN));

  // The service's socket drops: the client reconnects, and the room is left and joined again.
  size_t mark = listener->events().size();
  sim->resetConnections();
  ASSERT_TRUE(advanceUntil([&] { return listener->count(tavelin::DH_LIB_OPEN) >= 2; }))
      << ::testing::PrintToString(eventsSince(mark));
  auto afterDrop = eventsSince(mark);
  EXPECT_TRUE(inOrder(afterDrop, {10000, 10001, 10002, 10003, 10004}))
      << ::testing::PrintToString(afterDrop);
  // The room's close has no fixed place among the reconnect events, so it is looked for
  // separately.
  EXPECT_NE(std::find(afterDrop.begin(), afterDrop.end(), tavelin::DH_LIB_RTC_CLOSE),
            afterDrop.end());
  // A dropped socket is repaired within the session and so reports no closed event. The hang-up
  // below differs: its sequence starts with 10008, the end of the old session.
  EXPECT_EQ(listener->count(tavelin::DH_LIB_CLOSED), 0u);

  // The room hangs up on the client: the whole session starts again.
  mark = listener->events().size();
  room.hangUp();
  ASSERT_TRUE(advanceUntil([&] { return listener->count(tavelin::DH_LIB_OPEN) >= 3; }))
      << ::testing::PrintToString(eventsSince(mark));
  auto afterHangUp = eventsSince(mark);
  EXPECT_TRUE(inOrder(afterHangUp, {10008, 10000, 10001, 10002, 10003, 10004}))
      << ::testing::PrintToString(afterHangUp);
  EXPECT_TRUE(loop->runUntil([&] { return sim->openSessions() == 1; }));
  EXPECT_TRUE(loop->runUntil([&] { return room.openSessions() == 1; }));

  // And it still ends cleanly.
  session->logout();
  EXPECT_TRUE(loop->runUntil([&] { return sim->openSessions() == 0; }));
  EXPECT_TRUE(loop->runUntil([&] { return room.openSessions() == 0; }));
}
