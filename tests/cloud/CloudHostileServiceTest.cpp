// The cloud view against a service that misbehaves on purpose: the simulator, over loopback,
// sends what a hostile or broken service could (a repeated room answer, floods, huge frames),
// and the view must neither hang, nor crash, nor keep what it was sent.
#include "tests/cloud/CloudE2EFixture.h"

namespace cloude2e {
namespace {

using dhsim::RoomRecord;

// The service's answer to CONNECT again, byte for byte, while the room is joined: the old room
// is left (its threads still reporting) and a new one joined; the main thread goes on.
TEST_F(CloudE2ETest, RepeatedConnectAnswerWhileJoinedRejoinsWithoutHanging) {
  startSim();
  bringUp();
  ASSERT_TRUE(roomGot(RoomRecord::Kind::Join));
  std::vector<std::string> connects;
  ASSERT_TRUE(waitUntil([&] {
    connects = host->rawMessagesWithAction("CONNECT");
    return !connects.empty();
  }));

  sim->sendText(connects.front());
  ASSERT_TRUE(roomGot(RoomRecord::Kind::Join, 2)) << eventCodes();
  ASSERT_TRUE(
      waitUntil([&] { return room().records(RoomRecord::Kind::Disconnected).size() >= 1; }));
  // The main loop still runs: a question goes out and is answered.
  view->textQuery(std::string("还在吗"));
  ASSERT_TRUE(simGot("TEXT_QUERY"));
  EXPECT_TRUE(waitUntil([&] { return !host->messagesWithAction("TEXT_QUERY").empty(); }));
}

}  // namespace
}  // namespace cloude2e
