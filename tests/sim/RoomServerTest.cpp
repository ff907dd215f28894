// The simulator's room: what it records of a client's session, the digital human's feed per
// room, the room token check and refused feeds. The kit's network room is the client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "korvu/net/NetRoom.h"
#include "sim/RoomServer.h"
#include "testsupport/FakeMediaEngine.h"

namespace {

using dhsim::RoomRecord;
using dhsim::RoomServer;
using namespace std::chrono_literals;

class Events : public korvu::KorvuRtcRoomDelegate {
 public:
  void onRoomEventUpdate(const korvu::RtcRoomEvent& e) override {
    push(e.rtcRoomEventType * 100000 + e.rtcRoomUserInfo.userID);
  }
  void onPeerConnectStateUpdateWithType(int32_t type, int32_t stats) override {
    push(-(type * 1000 + stats));
  }
  void onPeerConnectStateUpdate(int32_t) override {}
  void onStreamInfoUpdate(const korvu::RtcStreamInfo&) override {}
  void onErrorInfoUpdate(int32_t code) override {
    std::lock_guard lock(mutex);
    errors.push_back(code);
  }
  void onEngineStatisticsInfo(const korvu::RtcEngineStatistics&) override {}

  // An event type and user, or a negated channel type * 1000 + state.
  bool waitFor(int64_t value) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 20s,
                       [&] { return std::find(seen.begin(), seen.end(), value) != seen.end(); });
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int64_t> seen;
  std::vector<int32_t> errors;

 private:
  void push(int64_t v) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(v);
    }
    cv.notify_all();
  }
};

std::shared_ptr<korvu::net::NetRoom> join(RoomServer& server, const std::shared_ptr<Events>& ev,
                                          const std::string& room, int64_t user,
                                          const std::string& token = "") {
  // The room server's SDP is a stand-in: the room's media engine is the fake one.
  korvu::net::NetRoomOptions options;
  testsupport::FakeMediaEngine::install(options);
  auto r = std::make_shared<korvu::net::NetRoom>("app", token, ev, options);
  r->setSignalServerUrlWithSSL("127.0.0.1:" + std::to_string(server.port()), 0, false);
  r->loginRtcRoomWithRoomName(room, user, "digitalhuman");
  return r;
}

TEST(RoomServerTest, ServesOnLoopbackWithTheFeedOfEachRoom) {
  RoomServer server;
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.url(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/janus");
  server.addRoom("a", 11);
  auto ev = std::make_shared<Events>();
  auto room = join(server, ev, "a", 5);
  ASSERT_TRUE(ev->waitFor(102 * 100000 + 11));
  // A room nobody registered uses the default feed; numeric room names travel as numbers.
  auto ev2 = std::make_shared<Events>();
  auto room2 = join(server, ev2, "77", 6);
  ASSERT_TRUE(ev2->waitFor(102 * 100000 + 1000));
  auto joins = server.records(RoomRecord::Kind::Join);
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[1].room, "77");
  EXPECT_EQ(server.openSessions(), 2);
  server.stop();
  EXPECT_TRUE(ev->waitFor(-1153));
}

TEST(RoomServerTest, DigitalHumanAlreadyPresentIsListedInJoined) {
  dhsim::RoomServerOptions options;
  options.digitalHumanPresent = true;
  RoomServer server(options);
  ASSERT_TRUE(server.start());
  auto ev = std::make_shared<Events>();
  auto room = join(server, ev, "a", 5);
  ASSERT_TRUE(ev->waitFor(102 * 100000 + 1000));
  // It leaves, comes back, and a subscription to it works again.
  server.digitalHumanLeave();
  ASSERT_TRUE(ev->waitFor(103 * 100000 + 1000));
  server.digitalHumanJoin();
  ASSERT_TRUE(server.waitFor([](auto&) { return true; }));
  room->subsribeStreaming(korvu::UserIdList{1000});
  ASSERT_TRUE(ev->waitFor(108 * 100000 + 1000));
}

TEST(RoomServerTest, WrongRoomTokenAndUnknownFeedAreRefused) {
  RoomServer server;
  ASSERT_TRUE(server.start());
  server.addRoom("locked", 11, "secret");
  auto ev = std::make_shared<Events>();
  auto room = join(server, ev, "locked", 5, "wrong");
  ASSERT_TRUE(ev->waitFor(-1153));
  {
    std::lock_guard lock(ev->mutex);
    EXPECT_EQ(ev->errors, (std::vector<int32_t>{433}));
  }
  auto ev2 = std::make_shared<Events>();
  auto room2 = join(server, ev2, "locked", 6, "secret");
  ASSERT_TRUE(ev2->waitFor(101 * 100000 + 6));
  room2->subsribeStreaming(korvu::UserIdList{999});
  ASSERT_TRUE(ev2->waitFor(125 * 100000 + 999));
}

}  // namespace
