// The network room's signalling against Debian's Janus in a network namespace: joining rooms
// keyed by numbers and by strings, errors with Janus's own codes, a session that Janus times
// out, and logout freeing the session and the feed, as Janus itself reports them.
#include "tests/janus/JanusFixture.h"
#include "testsupport/FakeMediaEngine.h"

namespace janustest {
namespace {

constexpr int64_t kSignallingUser = 1001;
constexpr int64_t kOther = 1002;

struct JoinCase {
  const char* name;
  const char* room;
  bool stringIds;
  friend void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }
};

class JanusJoinTest : public JanusFixture, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JanusJoinTest, JoinsAndLogoutFreesSessionAndFeed) {
  const JoinCase& c = GetParam();
  START_JANUS({.room = c.room, .stringIds = c.stringIds});
  auto recorder = std::make_shared<RoomRecorder>();
  auto room = login(recorder, c.room, kSignallingUser);
  ASSERT_TRUE(recorder->waitFor([&] {
    return recorder->hasEvent(korvu::RTC_ROOM_EVENTS_ROOM_JOINED) || !recorder->errors.empty();
  }));
  {
    std::lock_guard lock(recorder->mutex);
    EXPECT_TRUE(recorder->errors.empty()) << recorder->errors.front();
    EXPECT_TRUE(recorder->hasState(korvu::RTC_SIGNAL_CHANNEL_STATS_ESTABLISHED));
  }
  auto ids = janus.participants();
  ASSERT_TRUE(ids);
  EXPECT_TRUE(contains(*ids, std::to_string(kSignallingUser)));
  auto sessions = janus.sessions();
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->size(), 1u);

  room->logoutRtcRoom();
  ASSERT_TRUE(recorder->waitFor(
      [&] { return recorder->hasState(korvu::RTC_SIGNAL_CHANNEL_STATS_CLOSED); }));
  // The socket closes only after Janus confirmed the destroy, so nothing of ours is left.
  ids = janus.participants();
  ASSERT_TRUE(ids);
  EXPECT_FALSE(contains(*ids, std::to_string(kSignallingUser)));
  sessions = janus.sessions();
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->empty());
}

// Another participant (not publishing) comes and goes; its id arrives as a number or, in a room
// with string ids, as a string.
TEST_P(JanusJoinTest, SeesAnotherParticipantComeAndGo) {
  const JoinCase& c = GetParam();
  START_JANUS({.room = c.room, .stringIds = c.stringIds});
  auto recorder = std::make_shared<RoomRecorder>();
  auto room = login(recorder, c.room, kSignallingUser);
  ASSERT_TRUE(
      recorder->waitFor([&] { return recorder->hasEvent(korvu::RTC_ROOM_EVENTS_ROOM_JOINED); }));
  {
    testsupport::JanusClient other;
    ASSERT_TRUE(other.connect(janus.address(), janus.port()));
    nlohmann::json id =
        c.stringIds ? nlohmann::json(std::to_string(kOther)) : nlohmann::json(kOther);
    auto joined = other.videoroom({{"request", "join"},
                                   {"ptype", "publisher"},
                                   {"room", janus.roomId()},
                                   {"id", id},
                                   {"display", "other"}});
    ASSERT_EQ(joined.value("videoroom", ""), "joined") << joined.dump();
    ASSERT_TRUE(recorder->waitFor(
        [&] { return recorder->hasEvent(korvu::RTC_ROOM_EVENTS_USEREVENTS_USER_JOINED); }));
    EXPECT_EQ(room->getUserAttribute(kOther).userName, "other");
  }  // its session ends: it leaves the room
  ASSERT_TRUE(recorder->waitFor(
      [&] { return recorder->hasEvent(korvu::RTC_ROOM_EVENTS_USEREVENTS_USER_LEAVING); }));
  std::lock_guard lock(recorder->mutex);
  for (auto& [type, user] : recorder->events) {
    if (type == korvu::RTC_ROOM_EVENTS_USEREVENTS_USER_JOINED ||
        type == korvu::RTC_ROOM_EVENTS_USEREVENTS_USER_LEAVING) {
      EXPECT_EQ(user, kOther) << type;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rooms, JanusJoinTest,
                         ::testing::Values(JoinCase{"Numeric", "1234", false},
                                           JoinCase{"StringIds", "dh-lobby", true},
                                           JoinCase{"StringIdsOfDigits", "2024", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A room left by destroying the room object frees the feed too.
TEST_F(JanusFixture, DroppingTheRoomObjectFreesTheSession) {
  START_JANUS({});
  auto recorder = std::make_shared<RoomRecorder>();
  auto room = login(recorder, "1234", kSignallingUser);
  ASSERT_TRUE(
      recorder->waitFor([&] { return recorder->hasEvent(korvu::RTC_ROOM_EVENTS_ROOM_JOINED); }));
  room.reset();
  auto sessions = janus.sessions();
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->empty());
}

struct ErrorCase {
  const char* name;
  const char* room;
  bool takeUserId;  // another participant holds our user id first
  int32_t code;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class JanusErrorTest : public JanusFixture, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(JanusErrorTest, FailedJoinReportsTheCodeAndDestroysTheSession) {
  const ErrorCase& c = GetParam();
  START_JANUS({});
  testsupport::JanusClient other;
  if (c.takeUserId) {
    ASSERT_TRUE(other.connect(janus.address(), janus.port()));
    auto joined = other.videoroom(
        {{"request", "join"}, {"ptype", "publisher"}, {"room", 1234}, {"id", kSignallingUser}});
    ASSERT_EQ(joined.value("videoroom", ""), "joined") << joined.dump();
  }
  auto recorder = std::make_shared<RoomRecorder>();
  auto room = login(recorder, c.room, kSignallingUser);
  ASSERT_TRUE(recorder->waitFor(
      [&] { return recorder->hasState(korvu::RTC_SIGNAL_CHANNEL_STATS_FAILED); }));
  {
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->errors, std::vector<int32_t>{c.code});
    EXPECT_FALSE(recorder->hasEvent(korvu::RTC_ROOM_EVENTS_ROOM_JOINED));
  }
  // Only the other participant's session (if any) stays.
  EXPECT_TRUE(sessionsBecome(c.takeUserId ? 1 : 0));
  room->logoutRtcRoom();
  room.reset();
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->countState(korvu::RTC_SIGNAL_CHANNEL_STATS_FAILED), 1);
  EXPECT_FALSE(recorder->hasState(korvu::RTC_SIGNAL_CHANNEL_STATS_CLOSED));
}

INSTANTIATE_TEST_SUITE_P(Joins, JanusErrorTest,
                         ::testing::Values(ErrorCase{"NoSuchRoom", "4321", false, 426},
                                           ErrorCase{"UserIdTaken", "1234", true, 436}),
                         [](const auto& info) { return std::string(info.param.name); });

// An offer the server cannot use: its own code (465) and the publishing error event.
TEST_F(JanusFixture, UnusableOfferReportsTheServersCode) {
  START_JANUS({});
  auto recorder = std::make_shared<RoomRecorder>();
  korvu::net::NetRoomOptions options;
  testsupport::FakeMediaEngine::install(options);  // a stand-in SDP without ICE or DTLS
  auto room = login(recorder, "1234", kSignallingUser, options);
  room->publishStreaming();
  ASSERT_TRUE(recorder->waitFor(
      [&] { return recorder->hasEvent(korvu::RTC_ROOM_EVENTS_PUBLISHE_STREAMING_ERROR); }));
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->errors, std::vector<int32_t>{465});
}

// Janus drops a session that stays silent longer than its session timeout and says so with a
// "timeout" event; the room reports the signalling as lost at once.
TEST_F(JanusFixture, SessionTimeoutIsLostSignalling) {
  START_JANUS({.sessionTimeoutSeconds = 1});
  auto recorder = std::make_shared<RoomRecorder>();
  korvu::net::NetRoomOptions options;
  options.keepaliveInterval = 60s;  // silent on purpose
  auto room = login(recorder, "1234", kSignallingUser, options);
  ASSERT_TRUE(
      recorder->waitFor([&] { return recorder->hasEvent(korvu::RTC_ROOM_EVENTS_ROOM_JOINED); }));
  ASSERT_TRUE(recorder->waitFor(
      [&] { return recorder->hasState(korvu::RTC_SIGNAL_CHANNEL_STATS_FAILED); }));
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->countState(korvu::RTC_SIGNAL_CHANNEL_STATS_FAILED), 1);
  EXPECT_TRUE(recorder->errors.empty());
}

}  // namespace
}  // namespace janustest
