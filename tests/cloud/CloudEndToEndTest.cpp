// The cloud view end to end against the simulator over loopback: bring-up to ready with the
// widget page loaded from the simulator, text questions, the queue, face recognition asked by
// the service, a widget reboot, recovery from a dropped socket and an RTC hang-up, and removal.
#include <thread>

#include "core/util/DHBase64.h"
#include "tests/cloud/CloudE2EFixture.h"

namespace cloude2e {
namespace {

using namespace std::chrono_literals;
using dhsim::Record;
using dhsim::RoomRecord;

Json parsed(const std::string& text) { return Json::parse(text, nullptr, false); }

// The "body" of a CONNECT the simulator received, parsed a second time.
Json connectBody(const std::string& connect) {
  Json outer = parsed(connect);
  return outer.is_object() && outer["body"].is_string() ? parsed(outer["body"].get<std::string>())
                                                        : Json();
}

TEST_F(CloudE2ETest, BringUpReachesReadyWithTheWidgetPageFromTheSimulator) {
  startSim();
  bringUp();
  // The page came from the simulator.
  ASSERT_TRUE(waitUntil([&] { return page()->statusCode() == 200; }));
  EXPECT_EQ(page()->url(), sim->widgetUrl());
  EXPECT_FALSE(page()->pageContent().empty());
  bool fetched = false;
  for (const auto& r : sim->records()) {
    fetched |= r.kind == Record::Kind::HttpGet && r.data == "GET /cloud/mobile/widget";
  }
  EXPECT_TRUE(fetched);

  // The host app heard: loading (the socket opens at attach), not ready yet (the page alone),
  // the socket connected, loading over, ready.
  std::vector<std::string> heard;
  for (const auto& [code, obj] : host->events()) {
    heard.push_back(std::to_string(code) + (obj.isAbsent() ? "" : ":" + obj.description()));
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"20005:true", "20000:false", "20007", "20005:false",
                                             "20000:true"}));
  EXPECT_EQ(host->count(ombrel::DH_CLOUD_LOADING, false), 1u);
  EXPECT_FALSE(view->isLoading);
  EXPECT_TRUE(view->isWsConnect);
  EXPECT_TRUE(view->isWidgetLoaded);

  // The CONNECT the service got is the view's own, credentials included.
  auto connects = sim->messagesWithAction("CONNECT");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0], view->private_getConnectMessage());
  EXPECT_EQ(connectBody(connects[0])["appKey"], "key-secret-1");
  // The room saw the ticket's client join and subscribe to the digital human.
  auto ticket = sim->tickets().at(0);
  auto joins = room().records(RoomRecord::Kind::Join);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].room, ticket.roomName);
  EXPECT_EQ(joins[0].token, ticket.clientToken);
  EXPECT_TRUE(roomGot(RoomRecord::Kind::Subscribe));

  // The page got "ONINIT" with the settings, then "RTC_STATUS".
  auto types = commandTypes();
  auto oninit = std::find(types.begin(), types.end(), "ONINIT");
  auto rtcStatus = std::find(types.begin(), types.end(), "RTC_STATUS");
  ASSERT_NE(oninit, types.end()) << ::testing::PrintToString(types);
  ASSERT_NE(rtcStatus, types.end()) << ::testing::PrintToString(types);
  EXPECT_LT(oninit - types.begin(), rtcStatus - types.begin());
  Json init = commands()[oninit - types.begin()];
  ASSERT_TRUE(init["message"].is_string());
  Json initSettings = parsed(init["message"].get<std::string>());
  EXPECT_EQ(initSettings["appId"], "app-1");
  EXPECT_EQ(initSettings["webSocketUrl"], sim->url());
  EXPECT_EQ(commands()[rtcStatus - types.begin()]["message"], (Json{{"successed", true}}));
  // No credential reached the log.
  for (const char* secret : {"key-secret-1", "token-secret-1", ticket.clientToken.c_str()}) {
    EXPECT_FALSE(logs.contains(secret)) << secret;
  }
}

TEST_F(CloudE2ETest, TextQueryAnswerReachesTheHostAndThePage) {
  startSim();
  bringUp();
  view->textQuery(std::string("今天天气怎么样"));
  ASSERT_TRUE(simGot("TEXT_QUERY"));
  Json sent = parsed(sim->messagesWithAction("TEXT_QUERY").at(0));
  EXPECT_EQ(sent["body"], "今天天气怎么样");
  ASSERT_TRUE(sent["requestId"].is_string());
  EXPECT_EQ(sent["requestId"].get<std::string>().size(), 36u);

  ASSERT_TRUE(waitUntil([&] { return !host->messagesWithAction("TEXT_QUERY").empty(); }));
  Json answer = host->messagesWithAction("TEXT_QUERY").at(0);
  EXPECT_EQ(answer["requestId"], sent["requestId"]);
  Json answerBody = parsed(answer["body"].get<std::string>());
  EXPECT_EQ(answerBody["content"], "这是数字人的回答：今天天气怎么样");
  // The page got the same message, re-serialised from its parsed value.
  bool pageGotIt = false;
  for (const auto& m : pageMessages()) pageGotIt |= m == answer;
  EXPECT_TRUE(pageGotIt);

  // A question with parameters goes as JSON text; a render comes back as start and end.
  view->textQuery(std::string("第二个问题"), Json::object_t{{"lang", "zh"}});
  view->textRender(std::string("r-1"), std::string("请说这句话"));
  ASSERT_TRUE(simGot("TEXT_QUERY", 2));
  Json second = parsed(sim->messagesWithAction("TEXT_QUERY").at(1));
  EXPECT_EQ(parsed(second["body"].get<std::string>()),
            (Json{{"content", "第二个问题"}, {"params", {{"lang", "zh"}}}}));
  ASSERT_TRUE(waitUntil([&] { return host->messagesWithAction("TEXT_RENDER").size() == 2; }));
  EXPECT_EQ(host->messagesWithAction("TEXT_RENDER").at(0)["requestId"], "r-1");
}

TEST_F(CloudE2ETest, QueueWaitingIsAnsweredOnceOneSecondAfterTheNotice) {
  dhsim::SimulatorOptions options;
  options.queue = 1;
  startSim(options);
  attach();
  ASSERT_TRUE(waitUntil([&] { return host->count(ombrel::DH_CLOUD_QUEUE_WAITING) == 1; }));
  auto events = host->events();
  auto notice = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.first == ombrel::DH_CLOUD_QUEUE_WAITING;
  });
  ASSERT_TRUE(notice->second.isJson());
  EXPECT_EQ(notice->second.json(), (Json{{"position", 1}, {"total", 1}}));
  // The page announces itself while the session waits; the socket is not connected yet.
  postFromPage({{"type", "onload"}});
  ASSERT_TRUE(waitUntil([&] {
    auto types = commandTypes();
    return std::find(types.begin(), types.end(), "WS_STATUS") != types.end();
  }));
  EXPECT_EQ(commands().back()["message"], (Json{{"connected", false}}));

  loop->advance(999ms);
  loop->runUntilIdle();
  EXPECT_TRUE(sim->messagesWithAction("QUEUE_WAITING").empty());
  loop->advance(1ms);
  ASSERT_TRUE(simGot("QUEUE_WAITING"));
  Json reply = parsed(sim->messagesWithAction("QUEUE_WAITING").at(0));
  EXPECT_EQ(reply["body"], "");
  EXPECT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply["requestId"].get<std::string>().size(), 36u);

  // The service answers CONNECT now, and the session comes up.
  ASSERT_TRUE(waitReady()) << eventCodes();
  loop->advance(3s);
  loop->runUntilIdle();
  EXPECT_EQ(sim->messagesWithAction("QUEUE_WAITING").size(), 1u);
  EXPECT_EQ(host->count(ombrel::DH_CLOUD_QUEUE_WAITING), 1u);
}

TEST_F(CloudE2ETest, ServiceFaceRecognitionCommandSendsThePngOfTheCameraFrame) {
  settings->usingVideo = true;
  startSim();
  bringUp();
  // A 64 x 48 frame from the camera's delivery thread: a gradient, so pixels are checkable.
  const int width = 64, height = 48;
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 4);
      p[1] = static_cast<uint8_t>(y * 5);
      p[2] = static_cast<uint8_t>(x + y);
      p[3] = 255;
    }
  }
  auto frame = platform::Image::copyPixels(
      bgra.data(), width, height, static_cast<size_t>(width) * 4, platform::PixelFormat::BGRX8);
  ASSERT_TRUE(frame);
  std::thread camera([&] { view->onCameraRecord(*frame); });
  camera.join();
  EXPECT_EQ(host->cameraFrames(), 1);

  sim->sendDownClient("faceRecognition");
  ASSERT_TRUE(simGot("FACE_RECOGNITION"));
  Json sent = parsed(sim->messagesWithAction("FACE_RECOGNITION").at(0));
  Json body = parsed(sent["body"].get<std::string>());
  EXPECT_EQ(body["format"], "jpeg");
  auto png = tavelin::DHBase64::decode(body["imageBase64"].get<std::string>());
  ASSERT_TRUE(png);
  ASSERT_GE(png->size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(png->begin(), png->begin() + 8),
            (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
  auto decoded = platform::Image::decodePng(*png);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->width(), width);
  ASSERT_EQ(decoded->height(), height);
  ASSERT_EQ(decoded->format(), platform::PixelFormat::RGB8);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* rgb = decoded->row(y) + x * 3;
      const uint8_t* src = &bgra[(static_cast<size_t>(y) * width + x) * 4];
      ASSERT_EQ(rgb[0], src[2]) << x << "," << y;
      ASSERT_EQ(rgb[1], src[1]) << x << "," << y;
      ASSERT_EQ(rgb[2], src[0]) << x << "," << y;
    }
  }
  // The command also went on to the page and to the host app.
  ASSERT_TRUE(waitUntil([&] { return !host->messagesWithAction("DOWN_CLIENT").empty(); }));
  bool pageGotIt = false;
  for (const auto& m : pageMessages()) pageGotIt |= m.value("action", "") == "DOWN_CLIENT";
  EXPECT_TRUE(pageGotIt);
  // Another command type asks for nothing.
  sim->sendDownClient("somethingElse");
  ASSERT_TRUE(waitUntil([&] { return host->messagesWithAction("DOWN_CLIENT").size() == 2; }));
  EXPECT_EQ(sim->messagesWithAction("FACE_RECOGNITION").size(), 1u);
}

TEST_F(CloudE2ETest, WidgetRebootRestartsTheSessionWithTheNewCredentials) {
  startSim();
  bringUp();
  const int firstConnection = sim->tickets().at(0).connection;
  postFromPage({{"type", "reboot"}, {"content", R"({"appId":"app-2","appKey":"key-secret-2"})"}});
  ASSERT_TRUE(simGot("CONNECT", 2));
  Json body = connectBody(sim->messagesWithAction("CONNECT").at(1));
  EXPECT_EQ(body["appId"], "app-2");
  EXPECT_EQ(body["appKey"], "key-secret-2");
  EXPECT_EQ(body["token"], "token-secret-1");
  EXPECT_EQ(body["projectId"], "project-1");
  EXPECT_EQ(settings->appId, "app-2");  // the host app's own settings object
  EXPECT_EQ(settings->appKey, "key-secret-2");

  ASSERT_TRUE(waitReady(2)) << eventCodes();
  EXPECT_TRUE(simClosed(firstConnection));
  EXPECT_TRUE(waitUntil([&] { return sim->openSessions() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return room().openSessions() == 1; }));
  EXPECT_EQ(room().records(RoomRecord::Kind::Join).size(), 2u);
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-CLOUD-receive message from widget: reboot"));
  EXPECT_FALSE(logs.contains("key-secret-2"));
}

// A fault the session recovers from by itself, back to ready.
struct RecoveryCase {
  const char* name;
  std::function<void(dhsim::Simulator&)> inject;
};

class CloudRecoveryTest : public CloudE2ETest,
                          public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(CloudRecoveryTest, ComesBackToReady) {
  startSim();
  bringUp();
  const size_t loadingBefore = host->count(ombrel::DH_CLOUD_LOADING, true);
  GetParam().inject(*sim);
  // The view goes back to loading, and the room is left.
  ASSERT_TRUE(waitUntil([&] {
    return host->count(ombrel::DH_CLOUD_LOADING, true) > loadingBefore;
  })) << eventCodes();
  // The socket comes back after the reconnection delay (3 seconds); a session restarted after
  // a hang-up needs none.
  loop->advance(3s);
  ASSERT_TRUE(waitReady(2)) << eventCodes();
  ASSERT_EQ(host->count(ombrel::DH_CLOUD_MODULES_LOADED, true), 2u) << eventCodes();
  EXPECT_FALSE(view->isLoading);
  EXPECT_TRUE(view->isRtcLogin);
  EXPECT_TRUE(view->isWsConnect);
  EXPECT_EQ(sim->messagesWithAction("CONNECT").size(), 2u);
  EXPECT_TRUE(waitUntil([&] { return sim->openSessions() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return room().openSessions() == 1; }));
  // The page heard again that RTC is up.
  auto types = commandTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), "RTC_STATUS"), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CloudRecoveryTest,
    ::testing::Values(
        RecoveryCase{"socketReset", [](dhsim::Simulator& s) { s.resetConnections(); }},
        RecoveryCase{"socketClosed", [](dhsim::Simulator& s) { s.closeConnections(0, 1001); }},
        RecoveryCase{"rtcHangUp", [](dhsim::Simulator& s) { s.roomServer()->hangUp(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CloudE2ETest, RemovalEndsTheSessionTheRoomAndTheTimers) {
  startSim();
  bringUp();
  const int connection = sim->tickets().at(0).connection;
  std::weak_ptr<tavelin::DigitalHumanView> session = view->digitalHumanView;
  view->removeFromSuperview();
  EXPECT_FALSE(view->digitalHumanView);
  EXPECT_FALSE(view->widgetWebview);
  EXPECT_TRUE(view->heartTimer.expired());
  EXPECT_TRUE(simClosed(connection));
  EXPECT_TRUE(waitUntil([&] { return sim->openSessions() == 0; }));
  EXPECT_TRUE(roomGot(RoomRecord::Kind::Leave));
  EXPECT_TRUE(waitUntil([&] { return room().openSessions() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return session.expired(); }));

  // Nothing runs on: no cloud heartbeat, no signalling heartbeat, no reconnection.
  const size_t events = host->events().size();
  const size_t beats = sim->messagesWithAction("HEART_BEAT").size();
  loop->advance(65s);
  loop->runUntilIdle();
  EXPECT_EQ(host->events().size(), events) << eventCodes();
  EXPECT_EQ(sim->messagesWithAction("HEART_BEAT").size(), beats);
  size_t upgrades = 0;
  for (const auto& r : sim->records()) upgrades += r.kind == Record::Kind::Upgraded;
  EXPECT_EQ(upgrades, 1u);
  view.reset();
}

}  // namespace
}  // namespace cloude2e
