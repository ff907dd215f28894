/*
 * Takes a session view through login, connect reply, video, pause and logout, with a fake
 * WebSocket, a fake room and a virtual clock in place of the network and real time. A listener
 * records the event codes the view reports, and most checks compare that record with an expected
 * sequence. The steps build on one another: login() makes the socket, answerConnect() answers on
 * it and leads to the room, and showVideo() needs that room. Work posted to the main loop takes
 * effect when the loop is run, so checks made before runUntilIdle() see the earlier state.
 */
#include "core/session/DigitalHumanView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/AppInfo.h"
#include "platform/Image.h"
#include "platform/RunLoop.h"
#include "platform/Window.h"
#include "platform/headless/HeadlessAppInfo.h"
#include "testsupport/FakeKorvuRoom.h"
#include "testsupport/FakeWebSocket.h"
#include "testsupport/LogCapture.h"
#include "testsupport/MediaGrant.h"

using namespace std::chrono_literals;
using platform::RunLoop;
using tavelin::DHEventObject;
using tavelin::DHMessage;
using tavelin::DigitalHumanView;

namespace {

const std::string kConnectMessage = R"({"action":"CONNECT","body":"{}"})";
// The quotes are escaped because this text is pasted into a JSON string value in kConnectReply.
// Parsing the reply once therefore yields a body that is itself JSON text and has to be parsed
// again.
const std::string kRoomBody =
    R"({\"sessionId\":\"s1\",\"rtcServerUrl\":\"ws://127.0.0.1:9/janus\",\"appId\":\"rtc\",)"
    R"(\"roomName\":\"room-1\",\"clientId\":\"1001\",\"clientToken\":\"ct-secret\",)"
    R"(\"feedId\":\"2002\",\"rtcExternalInfo\":{\"udpDomain\":\"127.0.0.1\"}})";
const std::string kConnectReply = R"({"action":"CONNECT","code":0,"body":")" + kRoomBody + "\"}";

// Events and their objects are appended together, so objects[i] belongs to events[i] as long as a
// test clears both vectors at the same time.
class Listener : public tavelin::DigitalHumanDelegate {
 public:
  void onDigitalHumanEventUpdate(int32_t event, const DHEventObject& obj) override {
    events.push_back(event);
    objects.push_back(obj);
  }
  void onMessage(const DHMessage& message) override { messages.push_back(message); }
  void onRoomEventUpdate(const korvu::RtcRoomEvent&) override {}
  // Returns null unless a test fills `own`; with null the view takes the parameters from the reply
  // body, as the "room-1" check shows.
  std::shared_ptr<tavelin::RtcParams> formatRtcParams(const std::string& body) override {
    ++formatCalls;
    lastBody = body;
    return own;
  }
  std::vector<int32_t> events;
  std::vector<DHEventObject> objects;
  std::vector<DHMessage> messages;
  int formatCalls = 0;
  std::string lastBody;
  std::shared_ptr<tavelin::RtcParams> own;
};

class SessionViewTest : public ::testing::Test {
 protected:
  // The main loop, the room factory and the app info are process-wide, so they are put in place
  // before the view is created. `logs` and `sockets` are plain members and already exist when
  // SetUp starts.
  void SetUp() override {
    tavelin::DigitalHumanRtcView::resetStatus();
    loop = RunLoop::create(RunLoop::ClockKind::Virtual);
    RunLoop::setMain(loop);
    room = testsupport::FakeKorvuRoomFactory::install();
    app = testsupport::installAppWithMediaGranted();
    window = platform::Window::create({0, 0, 360, 640});
    cover = std::make_shared<platform::ImageView>(platform::Rect{0, 0, 360, 640});
    session = DigitalHumanView::initWithFrame({0, 0, 360, 640}, cover);
    window->addSubview(session);
    listener = std::make_shared<Listener>();
    session->delegate = listener;
    config = std::make_shared<tavelin::ClientConfig>();
    config->url = "ws://service.test/cloud/digital-human-demonstration";
    settings = tavelin::RtcSettings::create();
  }
  // Logs out while the loop and the fakes are still installed, then drops the view and the window.
  // The loop runs once more so that tasks still queued finish before the globals they may use are
  // taken away.
  void TearDown() override {
    session->logout();
    session.reset();
    window.reset();
    loop->runUntilIdle();
    testsupport::FakeKorvuRoomFactory::uninstall();
    platform::AppInfo::setShared(nullptr);
    RunLoop::setMain(nullptr);
  }
  void login() { session->login(kConnectMessage, config, settings, nullptr); }
  // Works on the newest socket, so login() has to come first. Opening precedes the text, as on a
  // real connection, and the loop then runs what the two callbacks posted.
  void answerConnect(const std::string& reply = kConnectReply) {
    sockets.last()->raiseOpened();
    sockets.last()->raiseText(reply);
    loop->runUntilIdle();
  }
  std::shared_ptr<testsupport::FakeKorvuRoom> lastRoom() { return room->lastRoom(); }
  // The digital human's video shows: the remote display reports its size.
  void showVideo() {
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its own
    // checks.
    ASSERT_TRUE(lastRoom());
    lastRoom()->raiseVideoSize(720, 1280);
    loop->runUntilIdle();
  }

  testsupport::LogCapture logs;
  testsupport::FakeWebSocketFactory sockets;
  std::shared_ptr<RunLoop> loop;
  std::shared_ptr<testsupport::FakeKorvuRoomFactory> room;
  std::shared_ptr<platform::HeadlessAppInfo> app;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<platform::ImageView> cover;
  std::shared_ptr<DigitalHumanView> session;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<tavelin::ClientConfig> config;
  std::shared_ptr<tavelin::RtcSettings> settings;
};

}  // namespace

TEST_F(SessionViewTest, TypicalSessionReportsEventsInOrder) {
  login();
  EXPECT_EQ(sockets.createdCount(), 1u);
  // 10000 is reported by login() itself, before the socket has opened.
  EXPECT_EQ(listener->events, (std::vector<int32_t>{10000}));
  answerConnect();
  // 10003 belongs to the room: the tests in which no room is created stop at 10002.
  EXPECT_EQ(listener->events, (std::vector<int32_t>{10000, 10001, 10002, 10003}));
  EXPECT_EQ(listener->formatCalls, 1);
  EXPECT_EQ(session->rtcParams->roomName, "room-1");
  EXPECT_TRUE(logs.contains("KORVU-DH-LOG-LIB-dataMap: "));
  // The reply is logged, but the client token it carries must not appear in the log.
  EXPECT_FALSE(logs.contains("ct-secret"));
  ASSERT_TRUE(session->digitalHumanRtcView);
  EXPECT_EQ(session->subviews().back(), session->digitalHumanRtcView);
  EXPECT_TRUE(session->digitalHumanRtcView->clipsToBounds());

  showVideo();
  EXPECT_EQ(listener->events, (std::vector<int32_t>{10000, 10001, 10002, 10003, 10004}));
  EXPECT_TRUE(cover->isHidden());
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-LIB-rtc success callback"));

  session->logout();
  EXPECT_EQ(listener->events.back(), 10008);
  EXPECT_FALSE(session->digitalHumanRtcView);
  EXPECT_TRUE(tavelin::DigitalHumanClient::shareManager(false)->isDestroy);
  EXPECT_EQ(sockets.last()->closeCalls(), 1);
  // Logging out normally must end in 10008 without a 10007 anywhere along the way.
  for (int32_t e : listener->events) EXPECT_NE(e, 10007);
}

// Here the body is a JSON object instead of a string holding JSON. The connection still counts as
// made, up to 10002, but the listener is not asked for parameters and no room is created.
TEST_F(SessionViewTest, ConnectReplyWithObjectBodyGivesNoRoomLogin) {
  login();
  answerConnect(R"({"action":"CONNECT","body":{"roomName":"r"}})");
  EXPECT_EQ(listener->events, (std::vector<int32_t>{10000, 10001, 10002}));
  EXPECT_EQ(listener->formatCalls, 0);
  EXPECT_FALSE(lastRoom());
}

TEST_F(SessionViewTest, OwnRtcParamsFromTheListenerAreUsed) {
  listener->own = std::make_shared<tavelin::RtcParams>();
  listener->own->roomName = "host-room";
  login();
  answerConnect();
  EXPECT_EQ(listener->formatCalls, 1);
  // The listener still receives the server's body with "room-1" in it, even though the parameters
  // it returns replace that room.
  EXPECT_EQ(listener->lastBody.find("room-1") != std::string::npos, true);
  EXPECT_EQ(session->rtcParams->roomName, "host-room");
}

TEST_F(SessionViewTest, LogoutTwiceLeavesTheClientAloneTheSecondTime) {
  login();
  answerConnect();
  session->logout();
  // The count is taken after the first logout, so the comparison isolates the second one: 10008 is
  // reported again, but the client is not destroyed again.
  const size_t destroys = logs.count("KORVU-DH-LOG-WS-destroy");
  session->logout();
  EXPECT_EQ(logs.count("KORVU-DH-LOG-WS-destroy"), destroys);
  EXPECT_EQ(listener->events.back(), 10008);
  EXPECT_EQ(std::count(listener->events.begin(), listener->events.end(), 10008), 2);
}

TEST_F(SessionViewTest, PauseShowsTheCoverOnlyWhenPausing) {
  login();
  answerConnect();
  showVideo();
  ASSERT_TRUE(cover->isHidden());
  // Clears the log so that cover messages from the steps above cannot satisfy or spoil the checks
  // below.
  logs.clear();
  session->pause(false);
  loop->runUntilIdle();
  EXPECT_TRUE(cover->isHidden());
  EXPECT_FALSE(logs.contains("background image show"));
  session->pause(true);
  loop->runUntilIdle();
  EXPECT_FALSE(cover->isHidden());
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-background image show: 1"));
}

TEST_F(SessionViewTest, ForwardingBeforeLoginDoesNothing) {
  session->mute(true);
  session->subscribeAudio(true);
  session->publishVideoStreaming(true);
  session->subscribeStreaming(true, std::nullopt);
  EXPECT_EQ(session->getRtcRoom(), nullptr);
  EXPECT_NE(session->getRtcStatus(), nullptr);
  // The status object is shared and not owned by the room view, so it can be read before login,
  // when getRtcRoom() still gives null.
  EXPECT_EQ(session->getRtcStatus(), tavelin::DigitalHumanRtcView::shareStatus());
  EXPECT_TRUE(listener->events.empty());
}

TEST_F(SessionViewTest, LoginWithoutRtcSettingsRunsWithoutARoom) {
  session->login(kConnectMessage, config, nullptr, nullptr);
  answerConnect();
  EXPECT_FALSE(session->digitalHumanRtcView);
  EXPECT_FALSE(lastRoom());
  EXPECT_EQ(listener->events, (std::vector<int32_t>{10000, 10001, 10002}));
  // Controls forward to a part that does not exist: nothing happens.
  session->mute(true);
  session->pause(true);
  session->logoutRtcRoom();
  session->initLocalPreview(nullptr);
  EXPECT_EQ(session->getRtcRoom(), nullptr);
  session->logout();
  EXPECT_EQ(listener->events.back(), 10008);
}

TEST_F(SessionViewTest, RtcFailureRestartsTheWholeSession) {
  login();
  answerConnect();
  showVideo();
  listener->events.clear();
  listener->objects.clear();
  // Called on the main thread, so the restart has happened by the time the call returns, with no
  // run of the loop. The old session ends with 10008, the new login starts with 10000, and a
  // second socket exists.
  session->onDigitalHumanRtcEvent(tavelin::DH_RTC_FAILED,
                                  tavelin::DHError{"rtc异常", 15003, "rtc启动失败"});
  EXPECT_TRUE(logs.has("KORVU-DH-ERROR-LIB-rtc error callback"));
  ASSERT_GE(listener->events.size(), 2u);
  EXPECT_EQ(listener->events[0], 10008);
  EXPECT_EQ(listener->events[1], 10000);
  EXPECT_EQ(sockets.createdCount(), 2u);
}

TEST_F(SessionViewTest, RtcEventsFromAnotherThreadAreHandledOnTheMainLoopInOrder) {
  login();
  answerConnect();
  listener->events.clear();
  listener->objects.clear();
  testsupport::FakeKorvuRoom::onRoomThread([&] {
    session->onDigitalHumanRtcEvent(tavelin::DH_RTC_CLOSE, std::nullopt);
    session->onDigitalHumanRtcEvent(tavelin::DH_RTC_ERROR,
                                    tavelin::DHError{"rtc异常", 15004, "no microphone"});
  });
  // Nothing may reach the listener on the foreign thread; both events wait in the main loop and
  // come out in the order they were raised, close (10006) before error (10005).
  EXPECT_TRUE(listener->events.empty());
  loop->runUntilIdle();
  ASSERT_EQ(listener->events, (std::vector<int32_t>{10006, 10005}));
  EXPECT_EQ(listener->objects[1].error().code, 15004);
}

TEST_F(SessionViewTest, RtcEventsOfADroppedViewDoNotReachTheSession) {
  login();
  answerConnect();
  // This local is the fake room itself and hides the fixture's factory of the same name.
  auto room = lastRoom();
  // The video shows on the room's thread; the session logs out before the main loop runs.
  testsupport::FakeKorvuRoom::onRoomThread([&] { room->raiseVideoSize(720, 1280); });
  session->logout();
  listener->events.clear();
  loop->runUntilIdle();
  EXPECT_TRUE(listener->events.empty()) << ::testing::PrintToString(listener->events);
  EXPECT_FALSE(cover->isHidden());
}

TEST_F(SessionViewTest, SocketLossLogsTheRoomOutAndErrorsReachTheListener) {
  login();
  answerConnect();
  showVideo();
  listener->events.clear();
  listener->objects.clear();
  // The code comes as the string "42" and is expected as the number 42. An error reply reaches the
  // listener twice, as event 10005 and as a plain message.
  sockets.last()->raiseText(R"({"action":"TEXT_QUERY","code":"42","message":"busy"})");
  ASSERT_EQ(listener->events, (std::vector<int32_t>{10005}));
  EXPECT_EQ(listener->objects[0].error().code, 42);
  ASSERT_EQ(listener->messages.size(), 2u);  // the CONNECT reply and this one
  sockets.last()->raiseFailed();
  loop->runUntilIdle();
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-LIB-websocket onDestroy"));
  EXPECT_FALSE(cover->isHidden());
  // Reconnection is off by default: the give-up arrives as an error.
  auto last = std::find(listener->events.rbegin(), listener->events.rend(), 10005);
  ASSERT_NE(last, listener->events.rend());
  // Turns the reverse iterator into a forward index. With four events and the last 10005 at index
  // 2, rend() - last is 3, and 3 - 1 gives 2.
  EXPECT_EQ(listener->objects[listener->events.rend() - last - 1].error().code, 15002);
}

TEST_F(SessionViewTest, WithoutListenerOrCoverNothingIsCalledOrPosted) {
  // This view has neither cover nor delegate. The fixture's listener belongs to the other view, so
  // it has to stay empty throughout.
  auto bare = DigitalHumanView::initWithFrame({0, 0, 100, 100});
  window->addSubview(bare);
  logs.clear();
  bare->login(kConnectMessage, config, settings, nullptr);
  answerConnect();
  bare->pause(true);
  EXPECT_FALSE(logs.contains("background image show"));
  bare->removeFromSuperview();
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-LIB-removeFromSuperview"));
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-LIB-logout"));
  EXPECT_TRUE(listener->events.empty());
}

TEST(SessionViewStatic, VersionComesFromTheBuildAndLogLevelIsForwarded) {
  EXPECT_FALSE(DigitalHumanView::version().empty());
  EXPECT_NE(DigitalHumanView::version().find('.'), std::string::npos);
  DigitalHumanView::setLogLevel(3);
  EXPECT_EQ(tavelin::DHLogger::level(), 3);
  // The level is process-wide, so it is set to 1 again for the tests that run later in this
  // binary.
  DigitalHumanView::setLogLevel(1);
}
