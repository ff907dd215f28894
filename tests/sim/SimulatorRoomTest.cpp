// The simulator's own RTC room: a ticket handed out in the CONNECT reply names a room of the
// simulator's room server that the kit's network room joins with the ticket's token; explicit
// room options still win.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "korvu/net/NetRoom.h"
#include "sim/Simulator.h"
#include "tests/sim/SimClient.h"
#include "testsupport/FakeMediaEngine.h"

namespace {

using dhsim::RoomRecord;
using dhsim::RoomServer;
using dhsim::Simulator;
using dhsim::SimulatorOptions;
using simtest::json;
using simtest::SimClient;
using namespace std::chrono_literals;

// Room events as type * 1000000 + user id; errors apart.
class RoomEvents : public korvu::KorvuRtcRoomDelegate {
 public:
  // Stores type and user as one number, so user 7 joining (type 102) is kept as 102000007. The
  // type is widened to 64 bits before multiplying, because from type 2148 on the product no longer
  // fits in 32 bits.
  void onRoomEventUpdate(const korvu::RtcRoomEvent& e) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(int64_t{e.rtcRoomEventType} * 1000000 + e.rtcRoomUserInfo.userID);
    }
    // Notified after the inner block has released the mutex, so a woken waiter can take it at
    // once.
    cv_.notify_all();
  }
  void onPeerConnectStateUpdateWithType(int32_t, int32_t) override {}
  void onPeerConnectStateUpdate(int32_t) override {}
  void onStreamInfoUpdate(const korvu::RtcStreamInfo&) override {}
  void onErrorInfoUpdate(int32_t code) override {
    {
      std::lock_guard lock(mutex_);
      errors_.push_back(code);
    }
    cv_.notify_all();
  }
  void onEngineStatisticsInfo(const korvu::RtcEngineStatistics&) override {}

  // Searches everything seen so far as well as what still arrives, so an event that came before
  // the call counts too. Returns false once 20 seconds pass without it.
  bool waitForEvent(int32_t type, int64_t user) {
    std::unique_lock lock(mutex_);
    int64_t want = int64_t{type} * 1000000 + user;
    return cv_.wait_for(lock, 20s,
                        [&] { return std::find(seen_.begin(), seen_.end(), want) != seen_.end(); });
  }
  // The first error reported (0: none within the safety limit).
  int32_t waitForError() {
    // errors_ is only ever appended to, so front() stays the earliest error however many follow.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return !errors_.empty(); }) ? errors_.front() : 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int64_t> seen_;
  std::vector<int32_t> errors_;
};

// Event type the tests wait for, together with the ticket's feedId as the user.
constexpr int32_t kUserJoined = 102;

// "ws://host:port/janus" -> "host:port"
std::string addressOf(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  return url.substr(start, url.find('/', start) - start);
}

// CONNECT over a bare client; the reply's room parameters.
json connectParams(Simulator& sim, SimClient& client, const json& parameters = json::object()) {
  // A failed connect or a reply without a string body gives a null json. Callers must therefore
  // test is_object() before reading any field.
  if (!client.connect(sim.port(), Simulator::kSignallingPath)) return {};
  auto reply = client.connectSession({{"parameters", parameters}});
  if (!reply || !(*reply)["body"].is_string()) return {};
  // The body is JSON text inside a JSON string, hence the second parse. With exceptions switched
  // off, malformed text gives a discarded value, which is_object() rejects like the null one.
  return json::parse((*reply)["body"].get<std::string>(), nullptr, false);
}

// Needs params with appId, rtcServerUrl, roomName and clientId, all strings, and clientId in
// decimal for stoll. The token is passed separately so that a test can try the same room with a
// wrong one. The result of the login arrives through events, not through the return value.
std::shared_ptr<korvu::net::NetRoom> joinRoom(const json& params, const std::string& token,
                                              const std::shared_ptr<RoomEvents>& events) {
  // The simulator's SDP is a stand-in: the room's media engine is the fake one.
  korvu::net::NetRoomOptions options;
  // Has to come before the room is built, since the constructor receives the options.
  testsupport::FakeMediaEngine::install(options);
  auto room = std::make_shared<korvu::net::NetRoom>(params["appId"].get<std::string>(), token,
                                                    events, options);
  // The server address is set before the login that uses it.
  room->setSignalServerUrlWithSSL(addressOf(params["rtcServerUrl"].get<std::string>()), 0, false);
  room->loginRtcRoomWithRoomName(params["roomName"].get<std::string>(),
                                 std::stoll(params["clientId"].get<std::string>()), "client");
  return room;
}

TEST(SimulatorRoomTest, TicketRoomIsJoinableWithItsTokenAndShowsTheDigitalHuman) {
  std::vector<dhsim::RoomTicket> seen;
  std::mutex seenMutex;
  SimulatorOptions o;
  // The hook writes to seen and seenMutex by reference; both are declared before sim, so they are
  // destroyed after it. The lock lets the hook run on a thread other than the test's.
  o.onTicket = [&](const dhsim::RoomTicket& t) {
    std::lock_guard lock(seenMutex);
    seen.push_back(t);
  };
  Simulator sim(o);
  ASSERT_TRUE(sim.start());
  // Borrowed from sim, which stays in scope until the end of the test, where running() is asked
  // once more after stop().
  RoomServer* server = sim.roomServer();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->running());
  EXPECT_NE(server->port(), sim.port());
  EXPECT_EQ(sim.roomUrl(), server->url());

  SimClient client;
  json params = connectParams(sim, client, {{"roomName", "named-room"}});
  ASSERT_TRUE(params.is_object());
  EXPECT_EQ(params["rtcServerUrl"], server->url());
  EXPECT_EQ(params["roomName"], "named-room");
  {
    std::lock_guard lock(seenMutex);
    ASSERT_EQ(seen.size(), 1u);  // the caller's own hook still runs
    EXPECT_EQ(seen[0].clientToken, params["clientToken"]);
  }

  auto events = std::make_shared<RoomEvents>();
  auto room = joinRoom(params, params["clientToken"], events);
  // The user waited for is the ticket's feedId, not the clientId this room logged in with, so the
  // test sees the other party join. Waiting here also ensures that the join has been handled
  // before the records are read.
  ASSERT_TRUE(events->waitForEvent(kUserJoined, std::stoll(params["feedId"].get<std::string>())));
  auto joins = server->records(RoomRecord::Kind::Join);
  // Checked before the second login below, so the one record can only be that of the ticket's
  // client.
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].room, "named-room");
  EXPECT_EQ(joins[0].token, params["clientToken"]);

  // Another token is not let into the ticket's room.
  auto intruderEvents = std::make_shared<RoomEvents>();
  auto intruder = joinRoom(params, "not-the-token", intruderEvents);
  // waitForError gives 0 on a timeout, so a login that is silently ignored fails here as well.
  EXPECT_EQ(intruderEvents->waitForError(), 433);

  // Both clients leave and are released while the server still runs; only then is the simulator
  // stopped.
  room->logoutRtcRoom();
  intruder->logoutRtcRoom();
  room.reset();
  intruder.reset();
  sim.stop();
  EXPECT_FALSE(server->running());
}

// Neither session asks for a room name, so the simulator has to choose two different ones. Joining
// the second room with the second ticket's token, and seeing that ticket's feedId arrive, shows
// that the tickets are not mixed up.
TEST(SimulatorRoomTest, EachSessionGetsARoomOfItsOwn) {
  Simulator sim;
  ASSERT_TRUE(sim.start());
  SimClient first, second;
  json a = connectParams(sim, first);
  json b = connectParams(sim, second);
  ASSERT_TRUE(a.is_object() && b.is_object());
  EXPECT_NE(a["roomName"], b["roomName"]);
  auto eventsB = std::make_shared<RoomEvents>();
  auto roomB = joinRoom(b, b["clientToken"], eventsB);
  ASSERT_TRUE(eventsB->waitForEvent(kUserJoined, std::stoll(b["feedId"].get<std::string>())));
  roomB->logoutRtcRoom();
}

// One row of the option table: set changes default options, and serves tells whether roomServer()
// must be non-null. In wantUrl, "own-port" is a marker for the simulator's own address, which is
// not known until it has started.
struct RoomOptionCase {
  const char* name;
  std::function<void(SimulatorOptions&)> set;
  bool serves;
  std::string wantUrl;  // empty: the own room server's
};

class SimulatorRoomOptionTest : public ::testing::TestWithParam<RoomOptionCase> {};

TEST_P(SimulatorRoomOptionTest, ExplicitRoomWinsAndServingCanBeTurnedOff) {
  SimulatorOptions o;
  GetParam().set(o);
  Simulator sim(o);
  ASSERT_TRUE(sim.start());
  EXPECT_EQ(sim.roomServer() != nullptr, GetParam().serves);
  SimClient client;
  json params = connectParams(sim, client);
  ASSERT_TRUE(params.is_object());
  std::string want = GetParam().wantUrl;
  if (want == "own-port") want = "ws://127.0.0.1:" + std::to_string(sim.port()) + "/janus";
  // An empty wantUrl may only be used in a row with serves = true, because roomServer() is
  // dereferenced here.
  if (want.empty()) want = sim.roomServer()->url();
  EXPECT_EQ(params["rtcServerUrl"], want);
}

// A fixed URL or room port leaves the simulator without a room server of its own. A provider does
// not: the server still runs, but the provider's URL goes into the ticket unless it is empty. With
// serveRoom off and nothing else set, the ticket names the signalling port.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatorRoomOptionTest,
    ::testing::Values(
        RoomOptionCase{"fixedUrl",
                       [](SimulatorOptions& o) { o.roomUrl = "wss://room.example:8443/janus"; },
                       false, "wss://room.example:8443/janus"},
        RoomOptionCase{"roomPort", [](SimulatorOptions& o) { o.roomPort = 5151; }, false,
                       "ws://127.0.0.1:5151/janus"},
        RoomOptionCase{"providerBeforeOwnRoom",
                       [](SimulatorOptions& o) {
                         o.roomUrlProvider = [] { return std::string("ws://10.0.0.9:99/janus"); };
                       },
                       true, "ws://10.0.0.9:99/janus"},
        RoomOptionCase{
            "emptyProviderFallsBack",
            [](SimulatorOptions& o) { o.roomUrlProvider = [] { return std::string(); }; }, true,
            ""},
        RoomOptionCase{"notServing", [](SimulatorOptions& o) { o.serveRoom = false; }, false,
                       "own-port"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
