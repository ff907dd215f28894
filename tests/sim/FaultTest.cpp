// Each fault command of the simulator and what a client sees of it.
#include <gtest/gtest.h>

#include "sim/Simulator.h"
#include "tests/sim/SimClient.h"

using dhsim::Record;
using dhsim::Simulator;
namespace asio = simtest::asio;
namespace beast = simtest::beast;
using simtest::json;
using simtest::SimClient;
namespace websocket = simtest::websocket;

namespace {

// Triggers faults on a running simulator and checks them from both ends: what a websocket client
// reads, and what the simulator records. SetUp starts the simulator first, because the client
// needs its port, and then opens one session, which the records number as connection 1. Each test
// breaks that session or tries further clients beside it. The tests tell an orderly websocket
// close from a connection that merely ends, since the client gets a different error for each.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start());
    ASSERT_TRUE(client_.connect(sim_.port(), Simulator::kSignallingPath));
    ASSERT_TRUE(client_.connectSession());
  }
  std::string closedRecord(int connection) {
    // Returns the first matching record. If there is none, the empty text makes the caller's
    // comparison fail.
    for (auto& r : sim_.records()) {
      if (r.kind == Record::Kind::Closed && r.connection == connection) return r.data;
    }
    return {};
  }
  Simulator sim_;
  SimClient client_;
};

TEST_F(FaultTest, CleanCloseSendsACloseFrameWithTheCode) {
  sim_.closeConnections(0, 4000);
  auto frame = client_.read();
  EXPECT_EQ(frame.ec, websocket::error::closed) << frame.ec.message();
  EXPECT_EQ(frame.closeCode, 4000);
  // The simulator writes its record on its own side, possibly after the client has read the close
  // frame, so the test waits before looking.
  ASSERT_TRUE(sim_.waitForKind(Record::Kind::Closed, 1));
  EXPECT_EQ(closedRecord(1), "local close 4000");
  EXPECT_EQ(sim_.openSessions(), 0);
}

TEST_F(FaultTest, ResetEndsTheConnectionWithoutACloseFrame) {
  sim_.resetConnections();
  auto frame = client_.read();
  ASSERT_FALSE(frame.ok);
  // error::closed would mean that a close frame had arrived; a reset must surface as a plain
  // socket error.
  EXPECT_NE(frame.ec, websocket::error::closed);
  EXPECT_EQ(frame.ec, asio::error::connection_reset) << frame.ec.message();
  EXPECT_EQ(closedRecord(1), "local reset");
}

TEST_F(FaultTest, MalformedAndUnexpectedFramesArriveAsSent) {
  sim_.sendErrorEnvelope(1234, "boom", "CONNECT");
  sim_.sendErrorEnvelope(55, "no action");
  sim_.sendNonJson();
  sim_.sendJsonArray();
  // The explicit length keeps all three bytes; without it the string would end at the zero byte
  // and hold only the first.
  sim_.sendBinary(std::string("\x7f\x00\x01", 3));
  sim_.sendDownClient();
  sim_.sendQueueWaiting(3);

  // Each read takes one frame, so the checks must follow the order of the sends above.
  json error = client_.read().parsed();
  EXPECT_EQ(error["action"], "CONNECT");
  EXPECT_EQ(error["code"], 1234);
  EXPECT_EQ(error["message"], "boom");
  json bare = client_.read().parsed();
  EXPECT_FALSE(bare.contains("action"));
  EXPECT_EQ(bare["code"], 55);
  auto nonJson = client_.read();
  EXPECT_TRUE(nonJson.text);
  // Parsing reports bad JSON as a discarded value instead of throwing.
  EXPECT_TRUE(nonJson.parsed().is_discarded());
  EXPECT_TRUE(client_.read().parsed().is_array());
  auto binary = client_.read();
  EXPECT_FALSE(binary.text);
  EXPECT_EQ(binary.data, std::string("\x7f\x00\x01", 3));
  json down = client_.read().parsed();
  EXPECT_EQ(down["action"], "DOWN_CLIENT");
  // Here the body is a string that itself contains JSON and needs a second parse, while the
  // QUEUE_WAITING body is a plain object.
  EXPECT_EQ(json::parse(down["body"].get<std::string>())["command"]["type"], "faceRecognition");
  json queue = client_.read().parsed();
  EXPECT_EQ(queue["action"], "QUEUE_WAITING");
  EXPECT_EQ(queue["body"]["position"], 3);
}

TEST_F(FaultTest, OversizeFrameExceedsTheSixteenMebibyteLimit) {
  sim_.sendOversizeFrame();
  auto frame = client_.read();
  // The error comes from the client's own read, which refuses a message above its size limit.
  EXPECT_EQ(frame.ec, websocket::error::message_too_big) << frame.ec.message();
}

TEST_F(FaultTest, StalledUpgradeIsNeverAnswered) {
  sim_.setStallUpgrade(true);
  SimClient late;
  // Only starts the attempt; a call that waited for the handshake would not return while the
  // upgrade is stalled.
  late.startConnect(sim_.port(), Simulator::kSignallingPath);
  // The record shows that the simulator has the request, so an unfinished attempt means it was
  // left unanswered, not that it is still on its way.
  ASSERT_TRUE(sim_.waitForKind(Record::Kind::Stalled));
  EXPECT_FALSE(late.pendingFinished());
  // The first session is not affected.
  ASSERT_TRUE(client_.sendJson({{"action", "HEART_BEAT"}, {"requestId", "1"}}));
  EXPECT_TRUE(client_.readAction("HEART_BEAT"));
  sim_.stop();
  EXPECT_TRUE(late.finishConnect());  // ends with an error once the simulator stops
}

TEST_F(FaultTest, RefusedConnectionsUntilListeningAgainOnTheSamePort) {
  uint16_t port = sim_.port();
  sim_.setRefuseConnections(true);
  SimClient refused;
  beast::error_code ec;
  EXPECT_FALSE(refused.connect(port, Simulator::kSignallingPath, nullptr, &ec));
  EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
  // The open session keeps working.
  ASSERT_TRUE(client_.sendJson({{"action", "HEART_BEAT"}, {"requestId", "1"}}));
  EXPECT_TRUE(client_.readAction("HEART_BEAT"));

  sim_.setRefuseConnections(false);
  // The port must not change, or a client that retries the address it knows would never get back
  // in.
  EXPECT_EQ(sim_.port(), port);
  SimClient again;
  EXPECT_TRUE(again.connect(port, Simulator::kSignallingPath));
}

TEST_F(FaultTest, RestartDropsEverySessionAndServesTheSamePortAgain) {
  uint16_t port = sim_.port();
  ASSERT_TRUE(sim_.restart());
  auto frame = client_.read();
  EXPECT_FALSE(frame.ok);
  EXPECT_NE(frame.ec, websocket::error::closed);  // no close frame: the service went away
  EXPECT_EQ(sim_.port(), port);
  EXPECT_EQ(closedRecord(1), "local drop");

  SimClient next;
  ASSERT_TRUE(next.connect(port, Simulator::kSignallingPath));
  EXPECT_TRUE(next.connectSession());
  // The count runs on across the restart: one connection from SetUp and one from next.
  EXPECT_EQ(sim_.acceptedConnections(), 2);
  EXPECT_EQ(sim_.messagesWithAction("CONNECT").size(), 2u);  // records survive the restart
}

}  // namespace
