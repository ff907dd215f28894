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

// A flood of messages and a few huge ones: each becomes a script for the page, and the page
// keeps only a bounded history of them, the newest included.
TEST_F(CloudE2ETest, MessageFloodLeavesTheWidgetPageABoundedHistory) {
  using platform::headless::HeadlessWebView;
  startSim();
  bringUp();
  const std::string big(2u << 20, 'x');
  for (int i = 0; i < 3; ++i) {
    sim->sendText(Json{{"action", "BIG"}, {"body", big}}.dump());
  }
  for (int i = 0; i < 3000; ++i) {
    sim->sendText(Json{{"action", "FLOOD"}, {"body", std::to_string(i)}}.dump());
  }
  sim->sendText(Json{{"action", "LAST"}, {"body", "end"}}.dump());
  ASSERT_TRUE(waitUntil([&] { return !host->messagesWithAction("LAST").empty(); }));
  loop->runUntilIdle();
  EXPECT_EQ(host->messagesWithAction("FLOOD").size(), 3000u);

  const auto& scripts = page()->evaluatedScripts();
  size_t bytes = 0;
  for (const auto& s : scripts) bytes += s.size();
  EXPECT_LE(scripts.size(), HeadlessWebView::kScriptHistoryCount);
  EXPECT_LE(bytes, HeadlessWebView::kScriptHistoryBytes);
  ASSERT_FALSE(scripts.empty());
  EXPECT_NE(scripts.back().find("LAST"), std::string::npos);
}

}  // namespace
}  // namespace cloude2e
