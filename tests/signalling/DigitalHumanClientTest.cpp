/*
 * Drives the signalling client with fake sockets and a virtual clock, so openings, replies,
 * failures and timer ticks happen when a test asks for them. A test adjusts config, calls start(),
 * raises socket events on the newest fake socket and advances the clock. It then checks the event
 * codes, the texts sent, the log lines and how many sockets were created. The codes are 3 for
 * opening, 4 for open, 0 for a CONNECT reply, 1 for a dropped connection and 2 for an error. A
 * reconnection shows up as one more created socket, 3 s after the loss.
 */
#include "core/signalling/DigitalHumanClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/AES128.h"
#include "core/util/DHJsonUtil.h"
#include "testsupport/FakeWebSocket.h"
#include "testsupport/LogCapture.h"

using namespace std::chrono_literals;
using platform::RunLoop;
using platform::WebSocketReadyState;
using tavelin::ClientConfig;
using tavelin::DHEventObject;
using tavelin::DHMessage;
using tavelin::DigitalHumanClient;

namespace {

struct Event {
  int32_t code;
  DHEventObject obj;
  // Taken while the event is being delivered, which lets a test prove that an event came before
  // its socket was created.
  size_t socketsAtTheTime;
};

class RecordingDelegate : public tavelin::DigitalHumanClientDelegate {
 public:
  explicit RecordingDelegate(testsupport::FakeWebSocketFactory& factory) : factory_(factory) {}
  void onDigitalHumanClientEvent(int32_t event, const DHEventObject& obj) override {
    events.push_back({event, obj, factory_.createdCount()});
  }
  void onMessage(const DHMessage& message) override { messages.push_back(message); }
  void onNetworkStatus(int64_t latency) override { latencies.push_back(latency); }
  std::vector<int32_t> codes() const {
    std::vector<int32_t> out;
    for (const auto& e : events) out.push_back(e.code);
    return out;
  }
  std::vector<Event> events;
  std::vector<DHMessage> messages;
  std::vector<int64_t> latencies;

 private:
  // A reference, so the factory must outlive the delegate. The fixture declares the factory first,
  // which means that it is destroyed later.
  testsupport::FakeWebSocketFactory& factory_;
};

class DigitalHumanClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop = RunLoop::create(RunLoop::ClockKind::Virtual);
    RunLoop::setMain(loop);
    client = DigitalHumanClient::create();
    delegate = std::make_shared<RecordingDelegate>(factory);
    client->delegate = delegate;
    config = std::make_shared<ClientConfig>();
    config->url = "wss://service.test/cloud/digital-human-demonstration";
  }
  // Some tests have already called destroy(). The second call here does nothing, so they need no
  // special case.
  void TearDown() override {
    client->destroy();
    client.reset();
    RunLoop::setMain(nullptr);
  }
  // Set the fields of config before calling this. Without an argument it sends a minimal CONNECT.
  void start(const std::string& connect = R"({"action":"CONNECT","body":"{}"})") {
    client->initWebSocket(connect, config);
  }
  // After a reconnection this is the new socket. A test that still needs the old one has to keep
  // its own pointer.
  std::shared_ptr<testsupport::FakeWebSocket> socket() { return factory.last(); }
  void openSocket() { socket()->raiseOpened(); }
  // Answers the last heartbeat with its own requestId.
  void answerPing() {
    auto texts = socket()->sentTexts();
    ASSERT_FALSE(texts.empty());
    auto ping = tavelin::DHJsonUtil::formatStringToDictionary(texts.back());
    ASSERT_TRUE(ping && (*ping)["action"] == "HEART_BEAT");
    socket()->raiseText(R"({"action":"HEART_BEAT","requestId":")" +
                        (*ping)["requestId"].get<std::string>() + "\"}");
  }
  // Looks at the newest socket only, so the count starts again from zero after a reconnection.
  size_t pingsSent() {
    size_t n = 0;
    for (auto& t : socket()->sentTexts()) n += t.find("HEART_BEAT") != std::string::npos;
    return n;
  }

  testsupport::LogCapture logs;
  testsupport::FakeWebSocketFactory factory;
  std::shared_ptr<RunLoop> loop;
  std::shared_ptr<DigitalHumanClient> client;
  std::shared_ptr<RecordingDelegate> delegate;
  std::shared_ptr<ClientConfig> config;
};

}  // namespace

TEST(DigitalHumanClientShared, ShareManagerGivesOneClientOrNothing) {
  EXPECT_EQ(DigitalHumanClient::shareManager(true), nullptr);
  auto a = DigitalHumanClient::shareManager(false);
  EXPECT_NE(a, nullptr);
  // a still holds the first client here, so equal pointers really mean the same object and not a
  // new one at a reused address.
  EXPECT_EQ(a, DigitalHumanClient::shareManager(false));
  EXPECT_EQ(DigitalHumanClient::shareManager(true), nullptr);
}

TEST_F(DigitalHumanClientTest, OpeningSendsConnectFirstThenReportsOpen) {
  start();
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-WS-------------------------开始连接------------------------"));
  EXPECT_TRUE(logs.has(
      "KORVU-DH-LOG-WS-websocketUrl: wss://service.test/cloud/digital-human-demonstration"));
  ASSERT_EQ(factory.createdCount(), 1u);
  EXPECT_EQ(factory.urls()[0], "wss://service.test/cloud/digital-human-demonstration");
  EXPECT_EQ(socket()->openCalls(), 1);
  // Event 3 came before the socket existed.
  ASSERT_EQ(delegate->codes(), (std::vector<int32_t>{3}));
  EXPECT_EQ(delegate->events[0].socketsAtTheTime, 0u);

  openSocket();
  // CONNECT is the whole list: nothing else goes out on opening, since the first ping waits for
  // the first tick.
  EXPECT_EQ(socket()->sentTexts(),
            (std::vector<std::string>{R"({"action":"CONNECT","body":"{}"})"}));
  EXPECT_EQ(delegate->codes(), (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(client->getWsStatus(), 1);
}

TEST_F(DigitalHumanClientTest, OpeningWithoutConnectMessageStillStartsHeartbeat) {
  client->initWebSocket("", config);
  // Dropped after initWebSocket but before the opening. That nothing is sent shows that the
  // message is read when the socket opens.
  client->connectMessage.reset();
  openSocket();
  EXPECT_TRUE(socket()->sentTexts().empty());
  EXPECT_EQ(delegate->codes(), (std::vector<int32_t>{3, 4}));
  loop->advance(5s);
  EXPECT_EQ(pingsSent(), 1u);
}

// The CONNECT with code 1001 raises 2 and then 0 with an absent object, as it has no body. The
// second CONNECT raises 0 with its body. The heartbeat reply gives a latency only, even with a
// non-zero code, and the last two frames raise no event.
TEST_F(DigitalHumanClientTest, MessagesAreClassifiedAndPassedOn) {
  start();
  openSocket();
  socket()->raiseText(R"({"action":"CONNECT","code":1001,"message":"bad key"})");
  socket()->raiseText(R"({"action":"CONNECT","body":"{\"roomName\":\"r\"}"})");
  socket()->raiseText(R"({"action":"HEART_BEAT","requestId":"x","code":5})");
  socket()->raiseText("not json");
  socket()->raiseBinary({1, 2, 3});

  ASSERT_EQ(delegate->codes(), (std::vector<int32_t>{3, 4, 2, 0, 0}));
  const auto& err = delegate->events[2].obj.error();
  EXPECT_EQ(err.domain, "NSURLErrorDomain");
  EXPECT_EQ(err.code, 1001);
  EXPECT_EQ(err.message, "bad key");
  EXPECT_TRUE(delegate->events[3].obj.isAbsent());
  EXPECT_EQ(delegate->events[4].obj.json(), R"({"roomName":"r"})");
  EXPECT_TRUE(logs.has("KORVU-DH-ERROR-WS-message code != 0, bad key"));
  // Everything but the heartbeat reply reaches onMessage, unchanged.
  ASSERT_EQ(delegate->messages.size(), 4u);
  EXPECT_EQ(delegate->messages[0].text(),
            R"({"action":"CONNECT","code":1001,"message":"bad key"})");
  // Index 2, not 3, because the heartbeat reply before it was not passed on.
  EXPECT_EQ(delegate->messages[2].text(), "not json");
  EXPECT_EQ(delegate->messages[3].bytes(), (tavelin::DHBytes{1, 2, 3}));
  EXPECT_EQ(delegate->latencies.size(), 1u);
}

TEST_F(DigitalHumanClientTest, SendingNeedsAnOpenSocket) {
  client->sendMessage("early");
  EXPECT_EQ(client->getWsStatus(), 0);
  EXPECT_TRUE(logs.has("KORVU-DH-ERROR-WS-发送失败, websocket状态：0"));
  start();
  client->sendMessage("while opening");
  EXPECT_TRUE(socket()->sent().empty());
  openSocket();
  client->sendMessage("now");
  client->sendMessageWithBinary({9});
  // CONNECT, the text and the binary frame. The two earlier messages were dropped, not queued, or
  // they would have turned up here after the opening.
  ASSERT_EQ(socket()->sent().size(), 3u);
  EXPECT_EQ(socket()->sent()[1].text, "now");
  EXPECT_TRUE(socket()->sent()[2].binary);
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-WS-发送: now"));
}

TEST_F(DigitalHumanClientTest, DestroyClosesOnceAndSilencesTheOldSocket) {
  start();
  openSocket();
  auto old = socket();
  client->destroy();
  client->destroy();
  EXPECT_EQ(delegate->codes(), (std::vector<int32_t>{3, 4, 1}));
  EXPECT_EQ(logs.count("KORVU-DH-LOG-WS-destroy"), 1u);
  EXPECT_EQ(old->closeCalls(), 1);
  EXPECT_FALSE(old->hasListener());
  EXPECT_EQ(client->getWsStatus(), 0);
  // A close that arrives late must find no listener. Handled as a normal loss, it would add 1 and,
  // with reconnection off, 2.
  old->raiseClosed(1000, "bye", true);
  loop->advance(60s);
  EXPECT_EQ(factory.createdCount(), 1u);
  EXPECT_EQ(delegate->codes(), (std::vector<int32_t>{3, 4, 1}));
}

TEST_F(DigitalHumanClientTest, HeartbeatFirstTickSendsThenComparesReplies) {
  config->reconnectEnabled = true;
  start();
  openSocket();
  // One millisecond short of the 5 s period nothing is sent. The next one completes it and sends
  // the first ping, with no earlier reply to compare.
  loop->advance(4999ms);
  EXPECT_EQ(pingsSent(), 0u);
  loop->advance(1ms);
  ASSERT_EQ(pingsSent(), 1u);
  auto ping = tavelin::DHJsonUtil::formatStringToDictionary(socket()->sentTexts().back());
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->size(), 2u);
  EXPECT_EQ((*ping)["requestId"].get<std::string>().size(), 36u);

  answerPing();
  EXPECT_EQ(delegate->latencies.size(), 1u);
  // The tick at 10 s finds matching ids and sends the second ping on the same socket.
  loop->advance(5s);
  EXPECT_EQ(pingsSent(), 2u);
  EXPECT_EQ(factory.createdCount(), 1u);

  // No reply to the second ping: the third tick reconnects.
  loop->advance(5s);
  EXPECT_TRUE(logs.contains("KORVU-DH-ERROR-WS-heartbeat-发送失败, ping/pong不一致："));
  EXPECT_EQ(delegate->codes(), (std::vector<int32_t>{3, 4, 1}));
  loop->advance(3s);
  EXPECT_EQ(factory.createdCount(), 2u);
  EXPECT_EQ(delegate->codes(), (std::vector<int32_t>{3, 4, 1, 3}));
}

TEST_F(DigitalHumanClientTest, WrongReplyIdReconnectsOnTheNextTick) {
  config->reconnectEnabled = true;
  start();
  openSocket();
  loop->advance(5s);
  socket()->raiseText(R"({"action":"HEART_BEAT","requestId":"someone-else"})");
  // The latency is recorded whatever the id. Nothing is dropped until the next tick compares the
  // ids.
  EXPECT_EQ(delegate->latencies.size(), 1u);
  loop->advance(5s);
  EXPECT_TRUE(logs.contains("ping/pong不一致"));
  EXPECT_EQ(delegate->codes().back(), 1);
}

TEST_F(DigitalHumanClientTest, TicksOnAnOpeningSocketToleratedFourTimes) {
  config->reconnectEnabled = true;
  start();
  openSocket();
  // The heartbeat starts with an opening, so the socket is opened first and then put back to
  // Connecting.
  socket()->setReadyState(WebSocketReadyState::Connecting);
  // Ticks at 5, 10, 15 and 20 s are tolerated and logged. The fifth, at 25 s, counts as a timeout
  // and drops the connection.
  loop->advance(20s);
  EXPECT_EQ(logs.count("KORVU-DH-ERROR-WS-heartbeat-发送失败，socket连接中"), 4u);
  EXPECT_EQ(factory.createdCount(), 1u);
  loop->advance(5s);
  EXPECT_TRUE(logs.has("KORVU-DH-ERROR-WS-heartbeat-发送失败，socket连接超时"));
  EXPECT_EQ(delegate->codes().back(), 1);
}

TEST_F(DigitalHumanClientTest, ClosingSocketOnlyLogsAndClosedSocketReconnects) {
  config->reconnectEnabled = true;
  start();
  openSocket();
  // A closing socket is left to finish, so this tick raises no event. Once the state is Closed,
  // the next tick treats it as a loss.
  socket()->setReadyState(WebSocketReadyState::Closing);
  loop->advance(5s);
  EXPECT_TRUE(logs.has("KORVU-DH-ERROR-WS-heartbeat-发送失败，socket正在关闭中"));
  EXPECT_EQ(delegate->codes(), (std::vector<int32_t>{3, 4}));
  socket()->setReadyState(WebSocketReadyState::Closed);
  loop->advance(5s);
  EXPECT_TRUE(logs.has("KORVU-DH-ERROR-WS-heartbeat-发送失败，socket已经关闭"));
  EXPECT_EQ(delegate->codes(), (std::vector<int32_t>{3, 4, 1}));
}

TEST_F(DigitalHumanClientTest, ReconnectionOffReportsWebsocketError) {
  start();
  openSocket();
  socket()->raiseFailed();
  // The loss (1) is reported before the error (2). Code 15002 means that no retry was allowed,
  // while 15001 means that the retries ran out.
  ASSERT_EQ(delegate->codes(), (std::vector<int32_t>{3, 4, 1, 2}));
  EXPECT_EQ(delegate->events[3].obj.error().code, 15002);
  EXPECT_EQ(delegate->events[3].obj.error().message, "websocket error");
  EXPECT_TRUE(logs.has("KORVU-DH-ERROR-WS-重连未开启，连接失败"));
  EXPECT_FALSE(client->connecting);
  loop->advance(60s);
  EXPECT_EQ(factory.createdCount(), 1u);
}

TEST_F(DigitalHumanClientTest, LimitFiveGivesFourAttemptsThreeSecondsApart) {
  config->reconnectEnabled = true;
  config->maxReconnectTimes = 5;
  start();
  socket()->raiseFailed();
  // attempt is the number of sockets expected after the delay. For attempt 2 there is one socket
  // at 2999 ms and two at 3000 ms. The failure of the fifth socket reaches the limit, so no sixth
  // follows.
  for (size_t attempt = 2; attempt <= 5; ++attempt) {
    loop->advance(2999ms);
    EXPECT_EQ(factory.createdCount(), attempt - 1);
    loop->advance(1ms);
    ASSERT_EQ(factory.createdCount(), attempt);
    socket()->raiseFailed();
  }
  EXPECT_EQ(logs.count("KORVU-DH-LOG-WS-开启重连"), 4u);
  EXPECT_TRUE(logs.has("KORVU-DH-ERROR-WS-超过重连次数"));
  ASSERT_EQ(delegate->events.back().code, 2);
  EXPECT_EQ(delegate->events.back().obj.error().code, 15001);
  EXPECT_EQ(delegate->events.back().obj.error().message, "websocket reconnect overtime");
  loop->advance(60s);
  EXPECT_EQ(factory.createdCount(), 5u);

  // Given up: connecting stays true, yet a new initWebSocket opens and its callback clears it.
  EXPECT_TRUE(client->connecting);
  start();
  EXPECT_EQ(factory.createdCount(), 6u);
  openSocket();
  EXPECT_FALSE(client->connecting);
}

TEST_F(DigitalHumanClientTest, LimitOneGivesUpAtOnce) {
  config->reconnectEnabled = true;
  // The limit counts failures, so a limit of N allows N - 1 retries. With 1 the first loss already
  // reaches it.
  config->maxReconnectTimes = 1;
  start();
  openSocket();
  socket()->raiseClosed(1006, "gone", false);
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-WS-关闭回调:gone code = 1006"));
  ASSERT_EQ(delegate->codes(), (std::vector<int32_t>{3, 4, 1, 2}));
  EXPECT_EQ(delegate->events.back().obj.error().code, 15001);
  loop->advance(60s);
  EXPECT_EQ(factory.createdCount(), 1u);
}

TEST_F(DigitalHumanClientTest, SuccessfulOpeningResetsTheAttemptCount) {
  config->reconnectEnabled = true;
  config->maxReconnectTimes = 3;
  start();
  socket()->raiseFailed();
  loop->advance(3s);
  socket()->raiseFailed();
  loop->advance(3s);
  // Two failures so far. With a limit of 3, one more would give up if the opening below did not
  // reset the counter.
  EXPECT_EQ(client->reconnectCounter, 2);
  openSocket();
  EXPECT_EQ(client->reconnectCounter, 0);
  socket()->raiseFailed();
  loop->advance(3s);
  // The first socket, two retries and one more after the reset.
  EXPECT_EQ(factory.createdCount(), 4u);
}

TEST_F(DigitalHumanClientTest, PendingReconnectionIsNotScheduledTwice) {
  config->reconnectEnabled = true;
  start();
  socket()->raiseFailed();
  // Called while the 3 s timer is already running. A second timer would create a third socket, and
  // the count below would show it.
  client->private_reconnect();
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-WS-reconnect: 重连中，跳过"));
  loop->advance(3s);
  EXPECT_EQ(factory.createdCount(), 2u);
}

TEST_F(DigitalHumanClientTest, LogoutStopsAPendingReconnection) {
  config->reconnectEnabled = true;
  start();
  socket()->raiseFailed();
  // Set while the timer is pending and without calling destroy(), so the flag alone has to be
  // checked when the timer fires.
  client->isDestroy = true;
  loop->advance(10s);
  EXPECT_EQ(factory.createdCount(), 1u);
}

TEST_F(DigitalHumanClientTest, HandshakeTokenIsPercentEncodedAndDecryptsToKeyAndTime) {
  config->needHandshakeAuth = true;
  config->aesKey = "0123456789abcdef";
  config->aesIV = "fedcba9876543210";
  config->url = "ws://service.test/path?x=1";
  start();
  const std::string url = factory.urls().at(0);
  const std::string prefix = "ws://service.test/path?x=1?token=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  std::string encoded = url.substr(prefix.size());
  // These Base64 characters have a meaning of their own in a URL, so they must appear
  // percent-encoded.
  EXPECT_EQ(encoded.find_first_of("+/=\r\n"), std::string::npos);
  std::string token;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      token += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits, and the loop's own step skips the percent sign: "%2B" gives one
      // character, '+'.
      i += 2;
    } else {
      token += encoded[i];
    }
  }
  // The 29 plain bytes are padded to two AES blocks, 32 bytes, and Base64 turns 32 bytes into 44
  // characters.
  EXPECT_EQ(token.size(), 44u);
  auto plain = tavelin::AES128::DHAES128CBC_PKCS5Padding_DecryptString(token, "0123456789abcdef",
                                                                       "fedcba9876543210");
  ASSERT_TRUE(plain);
  // The 16 characters of the key and 13 more after it.
  EXPECT_EQ(plain->size(), 29u);
  EXPECT_EQ(plain->substr(0, 16), "0123456789abcdef");
  // Neither the token in its encoded form nor the key or IV may appear in a log line.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(encoded), std::string::npos) << line;
    EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
    EXPECT_EQ(line.find("fedcba9876543210"), std::string::npos) << line;
  }
}

// aesKey and aesIV stay null, so no token can be made and no socket is created. This still counts
// as a failed opening: with a limit of 2 there is one retry after 3 s, it fails in the same way,
// and 15001 is reported.
TEST_F(DigitalHumanClientTest, MissingTokenKeyOpensNoSocketAndTakesTheFailurePath) {
  config->needHandshakeAuth = true;
  config->reconnectEnabled = true;
  config->maxReconnectTimes = 2;
  start();
  EXPECT_EQ(factory.createdCount(), 0u);
  EXPECT_TRUE(logs.contains("KORVU-DH-ERROR-WS-连接失败: "));
  loop->advance(3s);
  EXPECT_EQ(factory.createdCount(), 0u);
  ASSERT_EQ(delegate->events.back().code, 2);
  EXPECT_EQ(delegate->events.back().obj.error().code, 15001);
}
