// The signalling client with the real WebSocket backend against the simulator over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/signalling/DigitalHumanClient.h"
#include "core/util/DHJsonUtil.h"
#include "platform/WebSocket.h"
#include "sim/Simulator.h"
#include "sim/TestCertificates.h"
#include "testsupport/LogCapture.h"

using namespace std::chrono_literals;
using platform::RunLoop;
using tavelin::ClientConfig;
using tavelin::DHEventObject;
using tavelin::DHMessage;
using tavelin::DigitalHumanClient;

namespace {

// events and objects grow together, so an index found in one is valid in the other. Clear both or
// neither.
class Listener : public tavelin::DigitalHumanClientDelegate {
 public:
  void onDigitalHumanClientEvent(int32_t event, const DHEventObject& obj) override {
    events.push_back(event);
    objects.push_back(obj);
  }
  void onMessage(const DHMessage& message) override { messages.push_back(message); }
  void onNetworkStatus(int64_t latency) override { latencies.push_back(latency); }
  size_t count(int32_t event) const {
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  }
  std::vector<int32_t> events;
  std::vector<DHEventObject> objects;
  std::vector<DHMessage> messages;
  std::vector<int64_t> latencies;
};

// The body is itself JSON packed into a string, hence the escaped quotes. The key and token values
// are distinctive so that the log test can search for them.
const std::string kConnect =
    R"({"action":"CONNECT","body":"{\"appId\":\"app-1\",\"appKey\":\"key-secret-1\",)"
    R"(\"token\":\"token-secret-1\"}"})";

class ClientOverLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop = RunLoop::create(RunLoop::ClockKind::Virtual);
    RunLoop::setMain(loop);
    client = DigitalHumanClient::create();
    listener = std::make_shared<Listener>();
    client->delegate = listener;
    config = std::make_shared<ClientConfig>();
    config->reconnectEnabled = true;
    config->maxReconnectTimes = 5;
  }
  // isDestroy is set first so that a reconnection still pending does not open a new socket. The
  // socket options are global to the factory, so they are put back here or the next test would
  // inherit them.
  void TearDown() override {
    client->isDestroy = true;
    client->destroy();
    client.reset();
    loop->runUntilIdle();
    platform::WebSocketFactory::setDefaultOptions({});
    RunLoop::setMain(nullptr);
  }
  // Copies the address into config only after the simulator has started, so call this before
  // initWebSocket. A second call replaces the earlier simulator.
  bool startSim(dhsim::SimulatorOptions options = {}) {
    sim = std::make_unique<dhsim::Simulator>(std::move(options));
    if (!sim->start()) return false;
    config->url = sim->url();
    return true;
  }
  // Counts events since the listener was last cleared, not since this call. To wait for a second
  // opening, pass 2; with 1 it would return at once.
  bool waitEvent(int32_t event, size_t count = 1) {
    return loop->runUntil([&] { return listener->count(event) >= count; });
  }
  // Brings the session up: socket open, CONNECT sent first and answered.
  void bringUp(size_t round = 1) {
    ASSERT_TRUE(waitEvent(tavelin::DH_WS_OPEN, round));
    ASSERT_TRUE(waitEvent(tavelin::DH_WS_SUCCESS, round));
  }
  // Moves the virtual clock by one heartbeat period and lets the network answer.
  void heartbeat(size_t expectPings) {
    loop->advance(5s);
    ASSERT_TRUE(sim->waitForAction("HEART_BEAT", expectPings));
    loop->runUntil([&] { return listener->latencies.size() >= expectPings; }, 2s);
  }

  testsupport::LogCapture logs;
  std::shared_ptr<RunLoop> loop;
  std::shared_ptr<DigitalHumanClient> client;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<ClientConfig> config;
  std::unique_ptr<dhsim::Simulator> sim;
};

}  // namespace

TEST_F(ClientOverLoopbackTest, BringUpSendsConnectFirstAndHeartbeatsEveryPeriod) {
  ASSERT_TRUE(startSim());
  client->initWebSocket(kConnect, config);
  bringUp();
  auto texts = sim->texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), kConnect);
  auto at = std::find(listener->events.begin(), listener->events.end(), tavelin::DH_WS_SUCCESS);
  // The position of the event gives the matching object, because the listener stores both in step.
  auto reply = listener->objects[at - listener->events.begin()];
  ASSERT_TRUE(reply.isString());
  auto room = tavelin::DHJsonUtil::formatStringToDictionary(reply.json().get<std::string>());
  ASSERT_TRUE(room);
  EXPECT_TRUE(room->contains("rtcServerUrl"));
  EXPECT_TRUE(room->contains("clientToken"));

  for (size_t i = 1; i <= 3; ++i) heartbeat(i);
  for (const auto& ping : sim->messagesWithAction("HEART_BEAT")) {
    auto value = tavelin::DHJsonUtil::formatStringToDictionary(ping);
    ASSERT_TRUE(value);
    // A ping holds action and requestId and nothing else.
    EXPECT_EQ(value->size(), 2u);
  }
  EXPECT_EQ(listener->latencies.size(), 3u);
  EXPECT_EQ(listener->count(tavelin::DH_WS_DESTROY), 0u);
}

// An orderly close, a reset and a server restart must look the same to the client: one DESTROY,
// then a new opening after 3 s. The DESTROY is awaited before the clock moves, because the loss
// arrives over the real network and the delay starts only then.
TEST_F(ClientOverLoopbackTest, RecoversFromCleanCloseResetAndRestart) {
  ASSERT_TRUE(startSim());
  client->initWebSocket(kConnect, config);
  bringUp();

  sim->closeConnections();
  ASSERT_TRUE(waitEvent(tavelin::DH_WS_DESTROY, 1));
  loop->advance(3s);
  bringUp(2);

  sim->resetConnections();
  ASSERT_TRUE(waitEvent(tavelin::DH_WS_DESTROY, 2));
  loop->advance(3s);
  bringUp(3);

  // config->url is not set again, so the restarted simulator has to answer at the same address.
  ASSERT_TRUE(sim->restart());
  ASSERT_TRUE(waitEvent(tavelin::DH_WS_DESTROY, 3));
  loop->advance(3s);
  bringUp(4);
  // One CONNECT for each opening: the first one plus three recoveries.
  EXPECT_EQ(sim->messagesWithAction("CONNECT").size(), 4u);
  EXPECT_EQ(listener->count(tavelin::DH_WS_ERROR), 0u);
}

// The tick at 5 s sends a ping, and the tick at 10 s finds no matching reply and drops the
// connection. That happens inside advance, so the DESTROY count can be checked without waiting.
TEST_F(ClientOverLoopbackTest, HalfOpenPeerIsNoticedWithinTwoPeriods) {
  ASSERT_TRUE(startSim());
  client->initWebSocket(kConnect, config);
  bringUp();
  sim->setHeartbeatMode(dhsim::HeartbeatMode::Ignore);
  loop->advance(5s);  // first ping, unanswered
  ASSERT_TRUE(sim->waitForAction("HEART_BEAT", 1));
  loop->advance(5s);  // the next tick notices
  EXPECT_EQ(listener->count(tavelin::DH_WS_DESTROY), 1u);
  EXPECT_TRUE(logs.contains("WS-heartbeat-发送失败, ping/pong不一致"));
  // Replies are switched on again before the reconnection, or the new connection would be dropped
  // in the same way.
  sim->setHeartbeatMode(dhsim::HeartbeatMode::Echo);
  loop->advance(3s);
  bringUp(2);
}

TEST_F(ClientOverLoopbackTest, WrongHeartbeatIdReconnects) {
  ASSERT_TRUE(startSim());
  client->initWebSocket(kConnect, config);
  bringUp();
  sim->setHeartbeatMode(dhsim::HeartbeatMode::WrongId);
  heartbeat(1);
  // A reply with the wrong id still yields a latency. The ids are compared at the next tick, which
  // is why the drop comes 5 s later.
  EXPECT_EQ(listener->latencies.size(), 1u);
  loop->advance(5s);
  EXPECT_EQ(listener->count(tavelin::DH_WS_DESTROY), 1u);
}

TEST_F(ClientOverLoopbackTest, ServiceMessagesAndMalformedFramesReachTheListener) {
  ASSERT_TRUE(startSim());
  client->initWebSocket(kConnect, config);
  bringUp();
  // Messages that arrived during bring-up are already in the list, so the wait counts four more
  // from here.
  const size_t before = listener->messages.size();
  sim->sendErrorEnvelope(3001, "quota", "TEXT_QUERY");
  sim->sendNonJson();
  sim->sendJsonArray();
  sim->sendBinary(std::string("\x01\x02\x03", 3));
  ASSERT_TRUE(loop->runUntil([&] { return listener->messages.size() >= before + 4; }));
  ASSERT_EQ(listener->count(tavelin::DH_WS_ERROR), 1u);
  // back() is the error because the three frames sent after it raise no event of their own. They
  // reach onMessage only and leave the connection up.
  const auto& error = listener->objects.back().error();
  EXPECT_EQ(error.code, 3001);
  EXPECT_EQ(error.message, "quota");
  EXPECT_FALSE(listener->messages.back().isText());
  EXPECT_EQ(listener->messages.back().bytes(), (tavelin::DHBytes{1, 2, 3}));
  EXPECT_EQ(listener->count(tavelin::DH_WS_DESTROY), 0u);
}

TEST_F(ClientOverLoopbackTest, OversizeFrameFailsTheSocketAndReconnects) {
  ASSERT_TRUE(startSim());
  client->initWebSocket(kConnect, config);
  bringUp();
  sim->sendOversizeFrame();
  ASSERT_TRUE(waitEvent(tavelin::DH_WS_DESTROY, 1));
  // The log line shows that the frame ended the socket through the failure path, not through a
  // normal close.
  EXPECT_TRUE(logs.contains("KORVU-DH-ERROR-WS-连接失败: "));
  loop->advance(3s);
  bringUp(2);
}

// With the limit of 5 from SetUp, the first opening and four retries fail, and the fifth failure
// reports 15001 instead of scheduling again. That makes five OPENING events but four reconnect log
// lines.
TEST_F(ClientOverLoopbackTest, RefusedServiceGivesUpAfterFourAttempts) {
  ASSERT_TRUE(startSim());
  sim->setRefuseConnections(true);
  client->initWebSocket(kConnect, config);
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The refusal comes over the real network, so each pass waits until the next retry is
    // scheduled. Advancing earlier would move the clock before there is a timer to fire.
    ASSERT_TRUE(
        loop->runUntil([&] { return logs.count("KORVU-DH-LOG-WS-开启重连") > size_t(attempt); }));
    loop->advance(3s);
  }
  ASSERT_TRUE(waitEvent(tavelin::DH_WS_ERROR, 1));
  EXPECT_EQ(listener->objects.back().error().code, 15001);
  EXPECT_EQ(logs.count("KORVU-DH-LOG-WS-开启重连"), 4u);
  EXPECT_EQ(listener->count(tavelin::DH_WS_OPENING), 5u);
}

TEST_F(ClientOverLoopbackTest, StalledUpgradeEndsAtTheHandshakeLimit) {
  ASSERT_TRUE(startSim());
  sim->setStallUpgrade(true);
  // A socket that never opens starts no heartbeat; the handshake limit ends it.
  platform::WebSocketOptions quick;
  quick.handshakeTimeout = 200ms;
  // The options must be in place before initWebSocket creates the socket. The virtual clock is not
  // advanced while waiting, so the 200 ms limit has to run out by itself.
  platform::WebSocketFactory::setDefaultOptions(quick);
  client->initWebSocket(kConnect, config);
  ASSERT_TRUE(loop->runUntil([&] { return logs.contains("KORVU-DH-ERROR-WS-连接失败: "); }));
  // The stall is lifted before the delay is played out, so that the retry can complete. This is
  // still round 1, as no earlier socket opened.
  sim->setStallUpgrade(false);
  loop->advance(3s);
  bringUp();
}

TEST_F(ClientOverLoopbackTest, HandshakeTokenIsCheckedAtTheUpgrade) {
  dhsim::SimulatorOptions options;
  options.aesKey = "0123456789abcdef";
  options.aesIv = "fedcba9876543210";
  ASSERT_TRUE(startSim(options));
  config->needHandshakeAuth = true;
  config->aesKey = "0123456789abcdef";
  config->aesIV = "fedcba9876543210";
  client->initWebSocket(kConnect, config);
  bringUp();

  // A key the service does not share: the upgrade is refused, the opening fails.
  client->destroy();
  config->aesKey = "ffffffffffffffff";
  // With reconnection off, the refused upgrade is reported at once as 15002 rather than after a
  // series of retries.
  config->reconnectEnabled = false;
  client->initWebSocket(kConnect, config);
  ASSERT_TRUE(waitEvent(tavelin::DH_WS_ERROR, 1));
  EXPECT_EQ(listener->objects.back().error().code, 15002);
  EXPECT_TRUE(sim->waitForKind(dhsim::Record::Kind::Refused));
}

TEST_F(ClientOverLoopbackTest, NoLogLineShowsACredential) {
  dhsim::SimulatorOptions options;
  // Both values are 16 bytes long, as AES-128 needs, and distinctive enough to search for in the
  // log.
  options.aesKey = "aeskey-012345678";
  options.aesIv = "aesiv-9876543210";
  ASSERT_TRUE(startSim(options));
  config->needHandshakeAuth = true;
  config->aesKey = options.aesKey;
  config->aesIV = options.aesIv;
  client->initWebSocket(kConnect, config);
  bringUp();
  heartbeat(1);
  // Dropping the connection and reconnecting puts the log lines of that path under the check too.
  sim->closeConnections();
  ASSERT_TRUE(waitEvent(tavelin::DH_WS_DESTROY, 1));
  loop->advance(3s);
  bringUp(2);
  std::vector<std::string> secrets = {"key-secret-1", "token-secret-1", options.aesKey,
                                      options.aesIv};
  for (const auto& ticket : sim->tickets()) secrets.push_back(ticket.clientToken);
  // Four fixed secrets plus at least one issued ticket. Fewer would mean that no client token was
  // being searched for.
  ASSERT_GE(secrets.size(), 5u);
  for (const auto& line : logs.lines()) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    auto at = line.find("token=");
    if (at != std::string::npos) {
      // Nine characters are "token=" and three stars, so the mask must follow the equals sign
      // directly.
      EXPECT_EQ(line.compare(at, 9, "token=***"), 0) << line;
    }
  }
}

TEST_F(ClientOverLoopbackTest, TlsVerifiesTheChainAndTheHostName) {
  dhsim::TestCertificates ca;
  ASSERT_TRUE(ca.valid());
  const std::string dir = dhsim::TestCertificates::makeTempDir();
  ASSERT_FALSE(dir.empty());
  auto good = ca.issue({"127.0.0.1", "localhost"});
  auto other = ca.issue({"other.example"});
  ASSERT_TRUE(dhsim::TestCertificates::writeFile(dir + "/ca.pem", ca.caPem()));
  ASSERT_TRUE(dhsim::TestCertificates::writeFile(dir + "/good.pem", good.certPem));
  ASSERT_TRUE(dhsim::TestCertificates::writeFile(dir + "/good.key", good.keyPem));
  ASSERT_TRUE(dhsim::TestCertificates::writeFile(dir + "/other.pem", other.certPem));
  ASSERT_TRUE(dhsim::TestCertificates::writeFile(dir + "/other.key", other.keyPem));
  // A failed TLS check then ends in one error event, with no retries running into the next case.
  config->reconnectEnabled = false;

  struct Case {
    std::string cert, key, caFile;
    bool connects;
  };
  const Case cases[] = {
      {"good.pem", "good.key", dir + "/ca.pem", true},
      {"other.pem", "other.key", dir + "/ca.pem", false},  // another host name
      {"good.pem", "good.key", "", false},                 // unknown CA
  };
  for (const auto& c : cases) {
    dhsim::SimulatorOptions options;
    options.tlsCertFile = dir + "/" + c.cert;
    options.tlsKeyFile = dir + "/" + c.key;
    ASSERT_TRUE(startSim(options));
    ASSERT_EQ(sim->url().rfind("wss://", 0), 0u);
    platform::WebSocketOptions ws;
    ws.caFile = c.caFile;
    platform::WebSocketFactory::setDefaultOptions(ws);
    // waitEvent counts from the last clear, so events left from the previous case would satisfy it
    // too early.
    listener->events.clear();
    listener->objects.clear();
    client->initWebSocket(kConnect, config);
    if (c.connects) {
      bringUp();
    } else {
      ASSERT_TRUE(waitEvent(tavelin::DH_WS_ERROR, 1)) << c.cert << " " << c.caFile;
      EXPECT_EQ(listener->count(tavelin::DH_WS_OPEN), 0u);
      // CONNECT carries the application key and token, so it must not reach a server whose
      // certificate was not accepted.
      EXPECT_TRUE(sim->messagesWithAction("CONNECT").empty());
    }
    // The client goes first, so that stopping the server is not reported to it as a lost
    // connection.
    client->destroy();
    sim->stop();
  }
  std::filesystem::remove_all(dir);
}
