// The network room against the simulator's room over loopback: login, the digital human
// joining, subscription and video size, publishing with external capture and exported audio,
// and each injected fault giving its room event or connection state. Callbacks arrive on the
// room's own threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "korvu/RtcConnectState.h"
#include "korvu/net/NetRoom.h"
#include "sim/RoomServer.h"
#include "testsupport/FakeMediaEngine.h"

namespace {

using dhsim::RoomRecord;
using dhsim::RoomServer;
using korvu::net::NetRoom;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the network room against a simulator server in the same process and checks both ends: what
// the recorder received from the room and what the server recorded from it. Callbacks come in on
// other threads, so tests wait on the recorder's condition variable, then read its fields under
// its mutex. The login helpers bring a room to a known point, from which each test subscribes,
// mutes, leaves or injects a fault. A fixed feed id stands for the digital human and a fixed user
// id for the local user.
constexpr int64_t kFeed = 4242;
constexpr int64_t kUser = 1001;

// One object takes every delegate and capture role, so callbacks of all kinds share a single mutex
// and condition variable. It has to be owned by a shared_ptr, because korvu_create calls
// shared_from_this. The fields are public: read them inside a waitFor condition or with the mutex
// held.
class Recorder : public korvu::KorvuRtcRoomDelegate,
                 public korvu::RTCRemoteVideoViewDelegate,
                 public korvu::KorvuRtcApiAudioRecordDelegate,
                 public korvu::KorvuVideoCaptureFactory,
                 public korvu::KorvuVideoCaptureDevice,
                 public std::enable_shared_from_this<Recorder> {
 public:
  struct Event {
    int64_t type;
    int64_t user;
    std::string name;
  };

  void onRoomEventUpdate(const korvu::RtcRoomEvent& e) override {
    add([&] {
      events.push_back({e.rtcRoomEventType, e.rtcRoomUserInfo.userID, e.rtcRoomUserInfo.userName});
    });
  }
  void onPeerConnectStateUpdateWithType(int32_t type, int32_t stats) override {
    add([&] { states.emplace_back(type, stats); });
  }
  void onPeerConnectStateUpdate(int32_t) override {}
  void onStreamInfoUpdate(const korvu::RtcStreamInfo&) override {}
  void onErrorInfoUpdate(int32_t code) override {
    add([&] { errors.push_back(code); });
  }
  void onEngineStatisticsInfo(const korvu::RtcEngineStatistics&) override {}
  void remoteVideoView(korvu::RTCRemoteVideoView*, platform::Size size) override {
    add([&] { sizes.push_back(size); });
  }
  void onAudioRecord(std::span<const uint8_t> data, int32_t rate, int32_t channels, int32_t bits,
                     uint32_t) override {
    add([&] {
      ++audioChunks;
      // Once false this stays false, so a single bad chunk is remembered. The expected 640 bytes
      // are 320 mono samples of 2 bytes, which is 20 ms at 16000 Hz.
      audioFormatOk =
          audioFormatOk && data.size() == 640 && rate == 16000 && channels == 1 && bits == 16;
    });
  }
  std::shared_ptr<korvu::KorvuVideoCaptureDevice> korvu_create(const std::string&) override {
    add([&] { ++created; });
    // Shares ownership with the recorder, so the recorder lives at least as long as the device
    // pointer it gives out.
    return std::shared_ptr<korvu::KorvuVideoCaptureDevice>(shared_from_this(), this);
  }
  void korvu_destroy(std::shared_ptr<korvu::KorvuVideoCaptureDevice>) override {
    add([&] { ++destroyed; });
  }
  void korvu_allocateAndStart(std::shared_ptr<korvu::KorvuVideoCaptureClientDelegate> c) override {
    add([&] { sink = c; });
  }
  void korvu_stopAndDeAllocate() override {
    add([&] { sink.reset(); });
  }
  int32_t korvu_startCapture() override { return -1; }
  int32_t korvu_stopCapture() override { return -1; }

  // The condition runs with the mutex held, so it may read the fields directly but must not lock
  // the mutex again. It is tested at the start, after each wake-up and at the limit. The result is
  // false if it still does not hold when the limit expires.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, done);
  }
  // A negative user matches any user. The caller must hold the mutex, which is already so inside a
  // waitFor condition.
  bool hasEvent(int64_t type, int64_t user = -1) {
    for (auto& e : events) {
      if (e.type == type && (user < 0 || e.user == user)) return true;
    }
    return false;
  }
  // Looks through the full history, not just the latest state, so a state that was passed through
  // earlier still matches.
  bool hasState(int32_t type, int32_t state) {
    for (auto& s : states) {
      if (s == std::pair<int32_t, int32_t>{type, state}) return true;
    }
    return false;
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Event> events;
  std::vector<std::pair<int32_t, int32_t>> states;
  std::vector<int32_t> errors;
  std::vector<platform::Size> sizes;
  std::vector<std::thread::id> threads;
  int audioChunks = 0;
  // Starts true and also stays true when no audio arrives, so it only means something after some
  // chunks have been counted.
  bool audioFormatOk = true;
  int created = 0;
  int destroyed = 0;
  std::weak_ptr<korvu::KorvuVideoCaptureClientDelegate> sink;

 private:
  // Each recording callback passes through here. The change is made under the lock, so a waiter
  // cannot miss it between testing its condition and going to sleep. The notification follows
  // after the unlock, so a woken waiter does not run straight into a held mutex.
  template <class Fn>
  void add(Fn fn) {
    {
      std::lock_guard lock(mutex);
      // Stored for capture and audio callbacks too, so this vector can be longer than events and
      // its indexes do not match.
      threads.push_back(std::this_thread::get_id());
      fn();
    }
    cv.notify_all();
  }
};

class KorvuNetRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to be running before login, which builds the signal address from its port.
    ASSERT_TRUE(server.start());
    server.addRoom("room-1", kFeed);
  }

  // A room logged in with audio, video, external capture and exported audio.
  // The simulator's room answers with stand-in SDP, so the media engine is the fake one.
  std::shared_ptr<NetRoom> login(korvu::net::NetRoomOptions options = {}) {
    // Comes before the room is constructed, because the room is given this same options object.
    // The parameter is a copy, so the caller's options stay as they were.
    testsupport::FakeMediaEngine::install(options);
    auto room = std::make_shared<NetRoom>("app", "room-token", recorder, options);
    auto settings = std::make_shared<korvu::RtcParameterSettings>();
    settings->hasAudio = settings->hasVideo = true;
    settings->isEnableExternalCapturer = settings->isExportAudioRecord = true;
    // The same settings object goes in for each type, with its four flags already set before the
    // first call.
    for (int type : {0, 4, 9, 10, 15, 17, 18, 29, 31, 41}) room->setParamSettings(settings, type);
    room->setVideoCaptureFactory(recorder);
    room->setAudioRecordDelegate(recorder);
    remote = korvu::RTCRemoteVideoView::initWithDelegate(recorder);
    room->setRemoteDisplay(remote);
    room->setSignalServerWithUrl("127.0.0.1:" + std::to_string(server.port()), 0);
    room->setSignalServerUrlWithSSL("127.0.0.1:" + std::to_string(server.port()), 0, false);
    // Nothing here waits for the login to finish, so callers have to wait for the events or states
    // they need.
    room->loginRtcRoomWithRoomName("room-1", kUser, "digitalhuman");
    return room;
  }

  // Logged in, the digital human subscribed and its video size known, publishing.
  std::shared_ptr<NetRoom> loginAndStream(korvu::net::NetRoomOptions options = {}) {
    auto room = login(options);
    // Subscribing waits until the feed has joined. EXPECT is used because ASSERT returns without a
    // value and would not compile in a function that returns one.
    EXPECT_TRUE(recorder->waitFor([&] { return recorder->hasEvent(102, kFeed); }));
    room->subsribeStreaming(korvu::UserIdList{kFeed});
    room->publishStreaming();
    // These three results can come in any order, so one condition asks for all of them together.
    EXPECT_TRUE(recorder->waitFor([&] {
      return !recorder->sizes.empty() && recorder->hasEvent(107) && recorder->hasEvent(108);
    }));
    return room;
  }

  // A test's room is a local variable, so it is destroyed before this server and the recorder.
  RoomServer server;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<korvu::RTCRemoteVideoView> remote;
};

TEST_F(KorvuNetRoomTest, JoinsAsPublisherAndSeesTheDigitalHumanJoin) {
  auto room = login();
  ASSERT_TRUE(recorder->waitFor([&] { return recorder->hasEvent(102, kFeed); }));
  {
    std::lock_guard lock(recorder->mutex);
    ASSERT_GE(recorder->events.size(), 3u);
    EXPECT_EQ(recorder->events[0].type, 100);
    EXPECT_EQ(recorder->events[1].type, 101);
    EXPECT_EQ(recorder->events[1].user, kUser);
    EXPECT_EQ(recorder->events[1].name, "digitalhuman");
    // The hyphen matters: "digital-human" is the feed's name, while "digitalhuman" in the event
    // before it is the name this client logged in with.
    EXPECT_EQ(recorder->events[2].name, "digital-human");
    EXPECT_EQ(recorder->states[0], (std::pair<int32_t, int32_t>{1, 150}));
    EXPECT_EQ(recorder->states[1], (std::pair<int32_t, int32_t>{1, 151}));
    // Compares every recorded callback so far, not only room events, with the test's own thread.
    for (auto id : recorder->threads) EXPECT_NE(id, std::this_thread::get_id());
  }
  auto joins = server.records(RoomRecord::Kind::Join);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].room, "room-1");
  EXPECT_EQ(joins[0].id, static_cast<uint64_t>(kUser));
  EXPECT_EQ(joins[0].display, "digitalhuman");
  EXPECT_EQ(joins[0].token, "room-token");
  EXPECT_EQ(room->getUserAttribute(kFeed).userName, "digital-human");
}

TEST_F(KorvuNetRoomTest, SubscribesPublishesAndLeaves) {
  auto room = loginAndStream();
  {
    std::lock_guard lock(recorder->mutex);
    // Exactly one report is expected at this point, which lets the size change below be recognised
    // as the second entry.
    ASSERT_EQ(recorder->sizes.size(), 1u);
    EXPECT_EQ(recorder->sizes[0], (platform::Size{720, 1280}));
    EXPECT_TRUE(recorder->hasState(2, 201));
    EXPECT_EQ(recorder->created, 1);
  }
  auto subs = server.records(RoomRecord::Kind::Subscribe);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].feed, static_cast<uint64_t>(kFeed));
  ASSERT_EQ(server.records(RoomRecord::Kind::Publish).size(), 1u);
  // Multistream form: one subscriber stream per feed.
  EXPECT_EQ(json::parse(subs[0].body)["streams"], json::parse(R"([{"feed":4242}])"));

  // A new size is reported; the same size again is not.
  server.setVideoSize(1280, 720);
  ASSERT_TRUE(recorder->waitFor([&] {
    return recorder->sizes.size() == 2 && recorder->sizes[1] == platform::Size{1280, 720};
  }));

  // External camera frames are counted; microphone audio is exported at 16 kHz mono 16-bit.
  std::shared_ptr<korvu::KorvuVideoCaptureClientDelegate> sink;
  // The capture device may be started after loginAndStream has returned, so the test waits until a
  // live sink has been handed over.
  ASSERT_TRUE(recorder->waitFor([&] { return !recorder->sink.expired(); }));
  {
    std::lock_guard lock(recorder->mutex);
    // The strong reference keeps the sink alive for the whole frame loop, even if the recorder's
    // weak pointer is reset meanwhile.
    sink = recorder->sink.lock();
  }
  ASSERT_TRUE(sink);
  // 4 by 4 pixels of 4 bytes each give 64 bytes, with 16 bytes to a row.
  std::vector<uint8_t> pixels(4 * 4 * 4);
  auto frame = platform::Image::copyPixels(pixels.data(), 4, 4, 16, platform::PixelFormat::BGRA8);
  for (int n = 0; n < 3; ++n) sink->onIncomingCapturedData(*frame, {n, 30});
  sink.reset();
  // Read without waiting, so the room must have counted each frame before onIncomingCapturedData
  // returned.
  EXPECT_EQ(room->capturedFrames(), 3u);
  ASSERT_TRUE(recorder->waitFor([&] { return recorder->audioChunks >= 3; }));
  {
    std::lock_guard lock(recorder->mutex);
    EXPECT_TRUE(recorder->audioFormatOk);
  }

  // Mutes reach the server; a remote media operation reports its success.
  room->muteMicphone(true);
  ASSERT_TRUE(server.waitForKind(RoomRecord::Kind::Configure));
  // The fake engine's offer has audio as mid "0" and video as mid "1".
  EXPECT_EQ(json::parse(server.records(RoomRecord::Kind::Configure)[0].body)["streams"],
            json::parse(R"([{"mid":"0","send":false},{"mid":"1","send":true}])"));
  // A muted microphone is closed, and opens again when unmuted.
  // (The room closes it on its own thread, which signals nothing the recorder sees.)
  auto closed = [] { return testsupport::FakeMediaEngine::runningMicrophones() == 0; };
  // Polls in steps of at most 10 ms, so 2000 rounds allow about 20 seconds. A callback in the
  // meantime only makes the next check come sooner.
  for (int i = 0; i < 2000 && !closed(); ++i) recorder->waitFor(closed, 10ms);
  ASSERT_TRUE(closed());
  int chunks;
  {
    std::lock_guard lock(recorder->mutex);
    // Taken once the microphone is closed, so a higher count later shows that audio is flowing
    // again after the unmute.
    chunks = recorder->audioChunks;
  }
  room->muteMicphone(false);
  ASSERT_TRUE(recorder->waitFor([&] { return recorder->audioChunks > chunks; }));
  EXPECT_EQ(testsupport::FakeMediaEngine::runningMicrophones(), 1);
  room->setRemoteAudioPlayState(0, kFeed);
  ASSERT_TRUE(recorder->waitFor([&] { return recorder->hasEvent(128, kFeed); }));
  // Only the subscription's audio stream; the mids are those the room assigned.
  EXPECT_EQ(json::parse(server.records(RoomRecord::Kind::RemoteMedia)[0].body)["streams"],
            json::parse(R"([{"mid":"a","send":false}])"));

  room->logoutRtcRoom();
  ASSERT_TRUE(recorder->waitFor([&] { return recorder->hasState(1, 152); }));
  // The records checked next are read without a wait of their own, so the test first lets the
  // server see the connection end.
  ASSERT_TRUE(server.waitForKind(RoomRecord::Kind::Disconnected));
  for (auto kind : {RoomRecord::Kind::Leave, RoomRecord::Kind::Detach, RoomRecord::Kind::Destroy}) {
    EXPECT_FALSE(server.records(kind).empty()) << dhsim::kindName(kind);
  }
  std::lock_guard lock(recorder->mutex);
  // Created once and destroyed once: logging out has to hand back the capture device obtained
  // while publishing.
  EXPECT_EQ(recorder->destroyed, 1);
  EXPECT_TRUE(recorder->sink.expired());
}

TEST_F(KorvuNetRoomTest, SubscribingTwiceToAFeedIsADuplicate) {
  auto room = loginAndStream();
  // The helper has already subscribed to this feed and nothing has unsubscribed it, so this
  // request is the duplicate.
  room->subsribeStreaming(korvu::UserIdList{kFeed});
  ASSERT_TRUE(recorder->waitFor([&] { return recorder->hasEvent(124, kFeed); }));
}

// One row of the fault table: how to provoke the fault on a streaming room, and the single event
// or state that must follow.
struct FaultCase {
  const char* name;
  // Selects the 50 ms keepalive and 2 s transaction timeout, needed where the fault is an answer
  // that does not come.
  bool shortTimers;
  // Runs on the test's thread after streaming has begun, and gets both ends because some faults
  // need a request from the room as well.
  std::function<void(RoomServer&, NetRoom&)> inject;
  bool isState;  // else a room event
  int32_t type;  // channel type for a state
  int64_t code;
};

TEST_F(KorvuNetRoomTest, AFeedThatLeftAndReturnedIsSubscribedAfresh) {
  auto room = loginAndStream();
  server.digitalHumanLeave();
  ASSERT_TRUE(recorder->waitFor([&] { return recorder->hasEvent(103, kFeed); }));
  // Waits for the old subscription's handle to be detached before the feed returns, so the new
  // subscription does not overlap with it.
  ASSERT_TRUE(server.waitFor([](const std::vector<RoomRecord>& rs) {
    return std::count_if(rs.begin(), rs.end(),
                         [](auto& r) { return r.kind == RoomRecord::Kind::Detach; }) >= 1;
  }));
  server.digitalHumanJoin();
  // Events are not cleared between steps, so the join seen during login is the first match and the
  // return is the second.
  ASSERT_TRUE(recorder->waitFor([&] {
    return std::count_if(recorder->events.begin(), recorder->events.end(),
                         [](auto& e) { return e.type == 102 && e.user == kFeed; }) == 2;
  }));
  room->subsribeStreaming(korvu::UserIdList{kFeed});
  // Asks for a second Start record, since the first subscription has already left one. Its arrival
  // also means the new subscription got through before the duplicate event is checked for.
  ASSERT_TRUE(server.waitForKind(RoomRecord::Kind::Start, 2));
  std::lock_guard lock(recorder->mutex);
  EXPECT_FALSE(recorder->hasEvent(124));
}

// Adds the table parameter to the shared fixture, so the plain tests above can go on using that
// fixture without one.
class KorvuNetRoomFaultTest : public KorvuNetRoomTest,
                              public ::testing::WithParamInterface<FaultCase> {};

TEST_P(KorvuNetRoomFaultTest, GivesTheMappedEventOrState) {
  const FaultCase& c = GetParam();
  korvu::net::NetRoomOptions options;
  if (c.shortTimers) {
    options.keepaliveInterval = 50ms;
    options.transactionTimeout = 2s;  // generous: a loaded machine must not time out the login
  }
  auto room = loginAndStream(options);
  c.inject(server, *room);
  ASSERT_TRUE(recorder->waitFor([&] {
    // The code field is 64-bit to fit event types, while states are stored as 32-bit values, hence
    // the cast.
    return c.isState ? recorder->hasState(c.type, static_cast<int32_t>(c.code))
                     : recorder->hasEvent(c.code);
  })) << c.name;
}

// The last argument turns each row's name into the test name, so names must be unique and use only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, KorvuNetRoomFaultTest,
    ::testing::Values(
        FaultCase{"hangup", false, [](RoomServer& s, NetRoom&) { s.hangUp(); }, false, 0, 104},
        FaultCase{"sessionTimeout", false, [](RoomServer& s, NetRoom&) { s.sessionTimeout(); },
                  true, 1, 153},
        FaultCase{"keepaliveUnanswered", true,
                  [](RoomServer& s, NetRoom&) { s.setAnswerKeepalives(false); }, false, 0, 105},
        FaultCase{"requestUnanswered", true,
                  [](RoomServer& s, NetRoom& r) {
                    // Answers are switched off before the request is sent, so this request is left
                    // to run into the 2 s transaction timeout.
                    s.setAnswerRequests(false);
                    r.setRemoteVideoPlayState(1, kFeed);
                  },
                  false, 0, 106},
        FaultCase{"publishError", false, [](RoomServer& s, NetRoom&) { s.publishError(); }, false,
                  0, 109},
        FaultCase{"duplicateSubscription", false,
                  [](RoomServer& s, NetRoom& r) {
                    s.setDuplicateSubscription(true);
                    // Unsubscribing first makes the next call a new request, so the duplicate
                    // result comes from the server's setting and not from the earlier
                    // subscription.
                    r.stopSubscribeStreaming(korvu::UserIdList{kFeed});
                    r.subsribeStreaming(korvu::UserIdList{kFeed});
                  },
                  false, 0, 124},
        FaultCase{"remoteMediaFails", false,
                  [](RoomServer& s, NetRoom& r) {
                    // Set before the operation is requested, so the same kind of call that gives
                    // event 128 on success gives 129 here.
                    s.setRemoteMediaOperationFails(true);
                    r.setRemoteVideoPlayState(0, kFeed);
                  },
                  false, 0, 129},
        FaultCase{"digitalHumanLeaves", false,
                  [](RoomServer& s, NetRoom&) { s.digitalHumanLeave(); }, false, 0, 103},
        FaultCase{"signalFails", false, [](RoomServer& s, NetRoom&) { s.failSignal(); }, true, 1,
                  153},
        FaultCase{"connectionDropped", false, [](RoomServer& s, NetRoom&) { s.dropConnections(); },
                  true, 1, 153},
        FaultCase{"mediaFails", false, [](RoomServer& s, NetRoom&) { s.failMedia(); }, true, 2,
                  203}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Janus ends a PeerConnection with a "hangup" and its reason: only a close asked for ("Close PC",
// "Janus API", "Detach") is a disconnection; any other reason is a failed media connection.
TEST_F(KorvuNetRoomTest, HangupReasonsGiveFailedOrDisconnectedMedia) {
  // Pairs a hang-up reason with whether it counts as a failed connection.
  struct Case {
    const char* reason;
    bool failed;
  };
  for (const Case& c : {Case{"Gathering error", true}, Case{"DTLS alert", true},
                        Case{"ICE failed", true}, Case{"Close PC", false}, Case{"Detach", false}}) {
    SCOPED_TRACE(c.reason);
    // Each pass needs an empty history: an old 203 from "ICE failed" would otherwise still be
    // found when "Close PC" is checked. It must be replaced before the login, which hands the
    // recorder to the room.
    recorder = std::make_shared<Recorder>();
    auto room = loginAndStream();
    server.failMedia(0, c.reason);
    // For example, "DTLS alert" has to give state 203 on channel 2, and "Detach" has to give 202
    // on the same channel.
    const std::pair<int32_t, int32_t> want{2, c.failed ? 203 : 202};
    // A close asked for is also a hang-up event, right after the state.
    ASSERT_TRUE(recorder->waitFor([&] {
      // A failed case is done once its state is seen, while a requested close must also wait for
      // event 104, which arrives later.
      return recorder->hasState(want.first, want.second) && (c.failed || recorder->hasEvent(104));
    }));
    std::lock_guard lock(recorder->mutex);
    // Each outcome is checked both ways, so reporting both states for one hang-up would fail as
    // well.
    EXPECT_EQ(recorder->hasState(2, 202), !c.failed);
    EXPECT_EQ(recorder->hasState(2, 203), c.failed);
    EXPECT_EQ(recorder->hasEvent(104), !c.failed);
  }
}

TEST_F(KorvuNetRoomTest, RefusedUpgradeFailsTheSignalChannel) {
  // Has to be set before login, because the upgrade is requested while the signal connection is
  // being opened.
  server.setRefuseUpgrades(true);
  auto room = login();
  ASSERT_TRUE(recorder->waitFor([&] { return recorder->hasState(1, 153); }));
  std::lock_guard lock(recorder->mutex);
  // The failure is reported as a state alone: not even events 100 and 101, which open a normal
  // login, may appear.
  EXPECT_TRUE(recorder->events.empty());
}

}  // namespace
