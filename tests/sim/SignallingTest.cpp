// The simulator's signalling protocol over a real socket: CONNECT reply, credentials,
// heartbeat echo and its faults, text replies, the queue, records.
#include <gtest/gtest.h>

#include "sim/Simulator.h"
#include "tests/sim/SimClient.h"

using dhsim::HeartbeatMode;
using dhsim::Record;
using dhsim::Simulator;
using dhsim::SimulatorOptions;
using simtest::json;
using simtest::SimClient;

namespace {

// Drives a simulator over a real socket and checks signalling actions by the frames that come back
// and by what the simulator records. The fixture holds one simulator and one client; startSim must
// run before the client is used, and its connection is then number 1. Tests send frames, read the
// replies in order, and switch faults on in the running simulator between requests. Several bodies
// are JSON text inside a JSON frame, so they are parsed a second time. The room URL test builds
// simulators without starting them, and isDigits checks ids that travel as text.
bool isDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

class SignallingTest : public ::testing::Test {
 protected:
  void startSim(SimulatorOptions options = {}) {
    sim_ = std::make_unique<Simulator>(std::move(options));
    ASSERT_TRUE(sim_->start());
    ASSERT_TRUE(client_.connect(sim_->port(), Simulator::kSignallingPath));
  }
  // Declared before the client, so the client is destroyed while the simulator still exists.
  std::unique_ptr<Simulator> sim_;
  SimClient client_;
};

TEST_F(SignallingTest, ConnectReplyCarriesRoomParametersAsJsonText) {
  startSim();
  auto reply = client_.connectSession(
      {{"appId", "a"}, {"parameters", {{"roomName", "my-room"}, {"resolutionWidth", 720}}}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["code"], 0);
  ASSERT_TRUE((*reply)["body"].is_string());
  json params = json::parse((*reply)["body"].get<std::string>());
  for (const char* key :
       {"sessionId", "rtcServerUrl", "appId", "roomName", "clientId", "clientToken", "feedId"}) {
    ASSERT_TRUE(params[key].is_string()) << key;
    EXPECT_FALSE(params[key].get<std::string>().empty()) << key;
  }
  ASSERT_NE(sim_->roomServer(), nullptr);
  EXPECT_EQ(params["rtcServerUrl"], sim_->roomServer()->url());
  EXPECT_EQ(params["roomName"], "my-room");
  EXPECT_TRUE(isDigits(params["clientId"])) << params["clientId"];
  EXPECT_TRUE(isDigits(params["feedId"])) << params["feedId"];
  EXPECT_EQ(params["rtcExternalInfo"]["udpDomain"], "localhost");

  // One CONNECT issues one ticket, holding the same token and feed id the client was given.
  auto tickets = sim_->tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].clientToken, params["clientToken"]);
  EXPECT_EQ(tickets[0].feedId, params["feedId"]);
}

TEST(SimulatorRoomUrl, FixedUrlThenProviderThenRoomPort) {
  {
    SimulatorOptions o;
    o.roomUrl = "wss://room.example:8443/janus";
    // Gives a different URL on purpose, so the check below proves that the fixed one wins.
    o.roomUrlProvider = [] { return std::string("ws://ignored/janus"); };
    Simulator sim(o);
    EXPECT_EQ(sim.roomUrl(), "wss://room.example:8443/janus");
  }
  {
    SimulatorOptions o;
    o.roomUrlProvider = [] { return std::string("ws://127.0.0.1:4242/janus"); };
    Simulator sim(o);
    EXPECT_EQ(sim.roomUrl(), "ws://127.0.0.1:4242/janus");
  }
  {
    SimulatorOptions o;
    // With neither a fixed URL nor a provider, the address is built on loopback from this port.
    o.roomPort = 5151;
    Simulator sim(o);
    EXPECT_EQ(sim.roomUrl(), "ws://127.0.0.1:5151/janus");
  }
}

// One row per CONNECT body; wantCode 0 means accepted, and a nonzero code also means a message and
// no body in the reply.
struct CredentialCase {
  const char* name;
  std::string body;  // the CONNECT "body" text
  int wantCode;
};

class CredentialTest : public SignallingTest,
                       public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(CredentialTest, ExpectedCredentialsAreChecked) {
  SimulatorOptions o;
  o.appId = "app-1";
  o.appKey = "key-1";
  startSim(o);
  // Sent as a raw body rather than through connectSession, because one row isn't valid JSON.
  ASSERT_TRUE(client_.sendJson({{"action", "CONNECT"}, {"body", GetParam().body}}));
  auto reply = client_.readAction("CONNECT");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["code"], GetParam().wantCode);
  if (GetParam().wantCode != 0) {
    EXPECT_FALSE((*reply)["message"].get<std::string>().empty());
    EXPECT_FALSE(reply->contains("body"));
  } else {
    EXPECT_TRUE((*reply)["body"].is_string());
  }
}

// The rows expect 1001 for credentials that are wrong or absent and 1002 for a body that can't be
// parsed. Either the id or the key being wrong is enough. The last argument names the tests after
// the rows; googletest allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialTest,
    ::testing::Values(
        CredentialCase{"right", R"({"appId":"app-1","appKey":"key-1","parameters":{}})", 0},
        CredentialCase{"wrongKey", R"({"appId":"app-1","appKey":"nope","parameters":{}})", 1001},
        CredentialCase{"wrongId", R"({"appId":"x","appKey":"key-1"})", 1001},
        CredentialCase{"missing", R"({"parameters":{}})", 1001},
        CredentialCase{"notJson", "appId=app-1", 1002}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignallingTest, HeartbeatsAreEchoedWithTheirRequestId) {
  startSim();
  for (const char* id : {"A-1", "B-2", "C-3"}) {
    ASSERT_TRUE(client_.sendJson({{"action", "HEART_BEAT"}, {"requestId", id}}));
    auto reply = client_.readAction("HEART_BEAT");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["requestId"], id);
  }
  EXPECT_EQ(sim_->messagesWithAction("HEART_BEAT").size(), 3u);
}

TEST_F(SignallingTest, HeartbeatFaultsKeepTheSocket) {
  startSim();
  // Half-open: no answer, but the socket still carries the next reply.
  sim_->setHeartbeatMode(HeartbeatMode::Ignore);
  ASSERT_TRUE(client_.sendJson({{"action", "HEART_BEAT"}, {"requestId", "silent"}}));
  ASSERT_TRUE(client_.sendJson({{"action", "TEXT_QUERY"}, {"requestId", "q"}, {"body", "hi"}}));
  // Whatever frame comes next is taken; had the heartbeat been answered, its reply would be here
  // instead of the query's.
  auto next = client_.read();
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.parsed()["action"], "TEXT_QUERY");

  sim_->setHeartbeatMode(HeartbeatMode::WrongId);
  ASSERT_TRUE(client_.sendJson({{"action", "HEART_BEAT"}, {"requestId", "mine"}}));
  auto wrong = client_.readAction("HEART_BEAT");
  ASSERT_TRUE(wrong);
  EXPECT_TRUE((*wrong)["requestId"].is_string());
  EXPECT_NE((*wrong)["requestId"], "mine");

  sim_->setHeartbeatMode(HeartbeatMode::Echo);
  ASSERT_TRUE(client_.sendJson({{"action", "HEART_BEAT"}, {"requestId", "again"}}));
  auto echo = client_.readAction("HEART_BEAT");
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["requestId"], "again");
}

TEST_F(SignallingTest, TextQueryGetsAReplyAndTextRenderStartAndEnd) {
  startSim();
  // This body is JSON text with the question under content; the reply's query field must hold the
  // bare question, not the wrapper.
  ASSERT_TRUE(client_.sendJson(
      {{"action", "TEXT_QUERY"}, {"requestId", "q1"}, {"body", R"({"content":"天气"})"}}));
  auto answer = client_.readAction("TEXT_QUERY");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["requestId"], "q1");
  json body = json::parse((*answer)["body"].get<std::string>());
  EXPECT_EQ(body["type"], "answer");
  EXPECT_EQ(body["query"], "天气");
  EXPECT_FALSE(body["content"].get<std::string>().empty());

  ASSERT_TRUE(client_.sendJson({{"action", "TEXT_RENDER"}, {"requestId", "r1"}, {"body", "你好"}}));
  // Both replies carry the same action, so their order tells them apart: start first, then end.
  auto start = client_.readAction("TEXT_RENDER");
  auto end = client_.readAction("TEXT_RENDER");
  ASSERT_TRUE(start && end);
  EXPECT_EQ(json::parse((*start)["body"].get<std::string>())["type"], "start");
  EXPECT_EQ(json::parse((*end)["body"].get<std::string>())["type"], "end");
  EXPECT_EQ((*end)["requestId"], "r1");
}

TEST_F(SignallingTest, QueueHoldsTheSessionUntilEachNoticeIsAnswered) {
  SimulatorOptions o;
  // A queue of 2 gives notices with positions 2 and 1, and only after both are answered comes the
  // CONNECT reply.
  o.queue = 2;
  startSim(o);
  ASSERT_TRUE(client_.sendJson({{"action", "CONNECT"}, {"body", R"({"parameters":{}})"}}));
  for (int position : {2, 1}) {
    auto notice = client_.read();
    ASSERT_TRUE(notice.ok);
    json doc = notice.parsed();
    ASSERT_EQ(doc["action"], "QUEUE_WAITING") << notice.data;
    // Here the body is a JSON object, not text as in the CONNECT reply.
    EXPECT_EQ(doc["body"]["position"], position);
    // Still held: an unrelated request is answered before any CONNECT reply.
    ASSERT_TRUE(client_.sendJson({{"action", "HEART_BEAT"}, {"requestId", "hb"}}));
    auto hb = client_.read();
    ASSERT_TRUE(hb.ok);
    EXPECT_EQ(hb.parsed()["action"], "HEART_BEAT");
    // This answer moves the queue on by one place; the heartbeat before it did not.
    ASSERT_TRUE(client_.sendJson({{"action", "QUEUE_WAITING"}, {"body", ""}, {"requestId", "x"}}));
  }
  auto reply = client_.read();
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.parsed()["action"], "CONNECT");
  EXPECT_EQ(reply.parsed()["code"], 0);
}

TEST_F(SignallingTest, ConnectCanBeHeldOrAnsweredWithAnError) {
  startSim();
  // Holding applies to CONNECT and not to the heartbeat, which is sent later yet answered first.
  sim_->setAnswerConnect(false);
  ASSERT_TRUE(client_.sendJson({{"action", "CONNECT"}, {"body", "{}"}}));
  ASSERT_TRUE(client_.sendJson({{"action", "HEART_BEAT"}, {"requestId", "after"}}));
  auto first = client_.read();
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.parsed()["action"], "HEART_BEAT");

  sim_->setAnswerConnect(true);
  sim_->setConnectError(4001, "service busy");
  ASSERT_TRUE(client_.sendJson({{"action", "CONNECT"}, {"body", "{}"}}));
  auto error = client_.readAction("CONNECT");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["code"], 4001);
  EXPECT_EQ((*error)["message"], "service busy");
}

TEST_F(SignallingTest, RecordsEveryFramePerConnectionAndTheClose) {
  startSim();
  SimClient second;
  // Connections are numbered in the order they are opened, so this one is 2 in the records.
  ASSERT_TRUE(second.connect(sim_->port(), Simulator::kSignallingPath));
  ASSERT_TRUE(client_.send("first"));
  // The length is given because the data starts with a zero byte, which would end a plain C string
  // at once.
  ASSERT_TRUE(second.send(std::string("\x00\x01\x02", 3), /*binary=*/true));
  // Works as a marker: it follows the binary frame on the same socket, so once it is recorded the
  // binary frame is too.
  ASSERT_TRUE(second.sendJson({{"action", "HEART_BEAT"}, {"requestId", "2"}}));
  ASSERT_TRUE(sim_->waitForAction("HEART_BEAT"));
  second.close(1000);
  ASSERT_TRUE(sim_->waitForKind(Record::Kind::Closed, 2));

  EXPECT_EQ(sim_->texts(1), std::vector<std::string>{"first"});
  std::vector<Record> binary;
  std::string closed;
  for (auto& r : sim_->records()) {
    if (r.kind == Record::Kind::Binary) binary.push_back(r);
    if (r.kind == Record::Kind::Closed && r.connection == 2) closed = r.data;
  }
  ASSERT_EQ(binary.size(), 1u);
  EXPECT_EQ(binary[0].connection, 2);
  EXPECT_EQ(binary[0].data, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(closed, "close 1000");
  // Only the second client has closed; the first still counts as open.
  EXPECT_EQ(sim_->openSessions(), 1);
}

}  // namespace
