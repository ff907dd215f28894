// The room as a real media peer: it answers a publisher's offer and measures the camera and
// microphone it receives, offers the digital human's feed at the asked size, trickles
// candidates both ways, speaks what it is told, and its media faults (stall, size change,
// dropped ICE path). Signalling-only clients still get signalling-only SDP; broken SDP is refused.
#include <gtest/gtest.h>

#include <mutex>

#include "sim/RoomServer.h"
#include "sim/Simulator.h"
#include "tests/sim/SimClient.h"
#include "testsupport/SimMediaClient.h"

namespace {

using dhsim::RoomServer;
using dhsim::RoomServerOptions;
using simtest::JanusTestClient;
using simtest::json;
using simtest::TestPeer;
using namespace std::chrono_literals;

constexpr uint64_t kFeed = 4242;

// Without these elements the media tests are skipped instead of failing.
bool mediaInstalled() {
  return platform::gst::hasElements(
      {"webrtcbin", "nicesrc", "vp8enc", "vp8dec", "opusenc", "opusdec", "videotestsrc"});
}

// One Janus session over one connection, shared by the helpers. A handle stands for one peer
// connection: the room names it as "sender" in its messages, and peers_ uses it to find the
// TestPeer that a candidate is meant for.
class RoomMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, but TearDown still runs, with the server and the
    // client not yet created.
    if (!mediaInstalled()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
    RoomServerOptions options;
    options.media = true;
    options.digitalHumanPresent = true;
    // Small frames keep the sanitizer builds quick; the size is what the test checks.
    options.videoWidth = 180;
    options.videoHeight = 320;
    server_ = std::make_unique<RoomServer>(options);
    ASSERT_TRUE(server_->start());
    server_->addRoom("room-1", kFeed);
    janus_ = std::make_unique<JanusTestClient>(loop_);
    janus_->onMessage = [this](const json& m) {
      if (m.value("janus", "") != "trickle") return;
      auto it = peers_.find(m.value("sender", uint64_t{0}));
      // Handles without a TestPeer, such as those of the signalling-only test, have their
      // candidates dropped.
      if (it == peers_.end()) return;
      const json& c = m["candidate"];
      if (c.value("completed", false)) {
        // An empty candidate tells the peer that the room has no more to send.
        it->second->addCandidate(0, "");
      } else {
        it->second->addCandidate(c.value("sdpMLineIndex", 0u), c.value("candidate", ""));
      }
    };
    ASSERT_TRUE(janus_->connect(server_->port()));
    auto created = janus_->request({{"janus", "create"}});
    ASSERT_TRUE(created);
    session_ = (*created)["data"]["id"];
  }

  void TearDown() override {
    // The connection goes first because its message handler looks into peers_. The server is null
    // after a skipped SetUp, hence the check.
    janus_.reset();
    peers_.clear();
    if (server_) server_->stop();
  }

  uint64_t attach() {
    auto reply = janus_->request(
        {{"janus", "attach"}, {"session_id", session_}, {"plugin", "janus.plugin.videoroom"}});
    // Gives 0 when no reply came, so a failed attach shows up in the request that uses the handle
    // next.
    return reply ? (*reply)["data"]["id"].get<uint64_t>() : 0;
  }

  // Sends a plugin request and waits for its event, not just for the acknowledgement. The SDP
  // travels beside the body as "jsep" and is added only when there is one.
  std::optional<json> message(uint64_t handle, json body, std::optional<json> jsep = {}) {
    json m{{"janus", "message"}, {"session_id", session_}, {"handle_id", handle}, {"body", body}};
    if (jsep) m["jsep"] = *jsep;
    return janus_->request(m, "event");
  }

  // Our candidates go to the room as trickle requests on `handle`.
  TestPeer& addPeer(uint64_t handle, TestPeer::Role role) {
    auto peer = std::make_unique<TestPeer>(role, loop_);
    peer->onLocalCandidate = [this, handle](unsigned mline, const std::string& candidate) {
      janus_->send({{"janus", "trickle"},
                    {"session_id", session_},
                    {"handle_id", handle},
                    {"candidate", {{"sdpMLineIndex", mline}, {"candidate", candidate}}}});
    };
    // The map owns the peer through a pointer, so the reference stays good while other peers are
    // added. It ends if the same handle is given a new peer.
    return *(peers_[handle] = std::move(peer));
  }

  bool sawFromRoom(uint64_t handle, const std::string& janus, const std::string& type = "") {
    // Searches the whole history, so a match may be older than the step just taken. An empty
    // `type` accepts a message of any type.
    for (const auto& m : janus_->messages()) {
      if (m.value("sender", uint64_t{0}) == handle && m.value("janus", "") == janus &&
          (type.empty() || m.value("type", "") == type)) {
        return true;
      }
    }
    return false;
  }

  // A subscription to the digital human, started and receiving.
  TestPeer* subscribe() {
    // Here the room makes the offer: join brings it, the peer answers, and "start" carries the
    // answer back. Failures are added by hand because ASSERT macros cannot be used in a function
    // that returns a value, so callers must check for null.
    uint64_t handle = attach();
    auto attached = message(handle, {{"request", "join"},
                                     {"ptype", "subscriber"},
                                     {"room", "room-1"},
                                     {"streams", {{{"feed", kFeed}}}}});
    if (!attached || !attached->contains("jsep")) {
      ADD_FAILURE() << "no offer: " << (attached ? attached->dump() : "nothing");
      return nullptr;
    }
    offer_ = (*attached)["jsep"]["sdp"];
    // The peer is registered before it answers, so candidates have a place to go from the moment
    // the exchange starts.
    TestPeer& peer = addPeer(handle, TestPeer::Role::Receive);
    auto answer = peer.answer(offer_);
    if (!answer) {
      ADD_FAILURE() << "the room's offer was not taken: " << offer_;
      return nullptr;
    }
    auto started =
        message(handle, {{"request", "start"}}, json{{"type", "answer"}, {"sdp", *answer}});
    if (!started || (*started)["plugindata"]["data"].value("started", "") != "ok") {
      ADD_FAILURE() << "not started: " << (started ? started->dump() : "nothing");
      return nullptr;
    }
    subscriber_ = handle;
    return &peer;
  }

  std::shared_ptr<platform::RunLoop> loop_ =
      platform::RunLoop::create(platform::RunLoop::ClockKind::Virtual);
  std::unique_ptr<RoomServer> server_;
  std::unique_ptr<JanusTestClient> janus_;
  std::map<uint64_t, std::unique_ptr<TestPeer>> peers_;
  uint64_t session_ = 0;
  uint64_t subscriber_ = 0;
  std::string offer_;
};

TEST_F(RoomMediaTest, AnswersThePublisherAndMeasuresItsCameraAndMicrophone) {
  uint64_t handle = attach();
  auto joined = message(
      handle, {{"request", "join"}, {"ptype", "publisher"}, {"room", "room-1"}, {"id", 77}});
  ASSERT_TRUE(joined);
  // Publishing runs the other way round from subscribing: the peer offers and the room answers.
  TestPeer& peer = addPeer(handle, TestPeer::Role::Publish);
  auto offer = peer.offer();
  ASSERT_TRUE(offer);
  auto configured = message(handle, {{"request", "publish"}, {"audio", true}, {"video", true}},
                            json{{"type", "offer"}, {"sdp", *offer}});
  ASSERT_TRUE(configured);
  ASSERT_TRUE(configured->contains("jsep")) << configured->dump();
  EXPECT_EQ((*configured)["jsep"]["type"], "answer");
  ASSERT_TRUE(peer.setAnswer((*configured)["jsep"]["sdp"]));

  ASSERT_TRUE(loop_->runUntil(
      [&] {
        auto m = server_->receivedMedia();
        // 24000 samples are half a second at 48 kHz. The level is part of the condition because
        // silence would also deliver samples.
        return m.cameraFrames >= 15 && m.micSamples >= 24000 && m.micLevelDb > -30;
      },
      60s))
      << server_->receivedMedia().cameraFrames << " frames, level "
      << server_->receivedMedia().micLevelDb;
  auto media = server_->receivedMedia();
  EXPECT_EQ(media.cameraWidth, 640);
  EXPECT_EQ(media.cameraHeight, 480);
  EXPECT_LT(media.micLevelDb, 0.0);
  // The room trickled its own candidates, ended them, and reported what it receives.
  ASSERT_TRUE(loop_->runUntil([&] {
    return sawFromRoom(handle, "webrtcup") && sawFromRoom(handle, "media", "video") &&
           sawFromRoom(handle, "media", "audio");
  }));
  // Candidates and the end mark come in separate messages, so the flags are gathered over the
  // whole history.
  bool candidate = false, completed = false;
  for (const auto& m : janus_->messages()) {
    if (m.value("janus", "") != "trickle" || m.value("sender", uint64_t{0}) != handle) continue;
    // rfind with position 0 tests whether the text starts with the prefix. The message that ends
    // the candidates may have no such text and then counts as empty.
    candidate |= m["candidate"].value("candidate", "").rfind("candidate:", 0) == 0;
    completed |= m["candidate"].value("completed", false);
  }
  EXPECT_TRUE(candidate);
  EXPECT_TRUE(completed);
  EXPECT_GE(server_->records(dhsim::RoomRecord::Kind::Trickle).size(), 1u);

  // A later offer on the same handle renegotiates the same connection; media goes on.
  auto again = peer.offer();
  ASSERT_TRUE(again);
  auto reconfigured = message(handle, {{"request", "configure"}, {"audio", true}, {"video", true}},
                              json{{"type", "offer"}, {"sdp", *again}});
  ASSERT_TRUE(reconfigured && reconfigured->contains("jsep")) << reconfigured->dump();
  ASSERT_TRUE(peer.setAnswer((*reconfigured)["jsep"]["sdp"]));
  // Read after the second answer is set, so the 15 further frames have to arrive once the
  // renegotiation is done.
  uint64_t frames = server_->receivedMedia().cameraFrames;
  EXPECT_TRUE(
      loop_->runUntil([&] { return server_->receivedMedia().cameraFrames >= frames + 15; }));
}

TEST_F(RoomMediaTest, SubscriberReceivesTheFeedAtTheAskedSizeAndHearsWhatItSays) {
  TestPeer* peer = subscribe();
  ASSERT_NE(peer, nullptr);
  EXPECT_NE(offer_.find("a=imageattr:"), std::string::npos);
  EXPECT_NE(offer_.find("VP8/90000"), std::string::npos);
  EXPECT_NE(offer_.find("OPUS/48000"), std::string::npos);
  ASSERT_TRUE(loop_->runUntil([&] { return peer->videoFrames >= 10; }, 60s));
  EXPECT_EQ(peer->videoWidth, 180);
  EXPECT_EQ(peer->videoHeight, 320);
  EXPECT_TRUE(sawFromRoom(subscriber_, "webrtcup"));
  // Idle: silence. Speaking: a tone.
  EXPECT_LT(peer->audioPeak.load(), 0.01);
  server_->say("hello from the room");
  ASSERT_TRUE(loop_->runUntil([&] { return peer->audioPeak > 0.05; }, 30s))
      << peer->audioPeak.load();
}

TEST_F(RoomMediaTest, FeedFaultsStallTheVideoAndChangeItsSizeMidStream) {
  TestPeer* peer = subscribe();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(loop_->runUntil([&] { return peer->videoFrames >= 5; }, 60s));

  // The subscription started at 180 by 320, so seeing 240 by 160 proves that the size changed
  // without a new offer from this test.
  server_->setVideoSize(240, 160);
  ASSERT_TRUE(
      loop_->runUntil([&] { return peer->videoWidth == 240 && peer->videoHeight == 160; }, 30s))
      << peer->videoWidth << "x" << peer->videoHeight;

  server_->stallMedia(true);
  // Read once the stall is on, so that the count must stand still from here. The audio serves as
  // the clock: 48000 more samples mean that a second has passed and that sound goes on without
  // video.
  uint64_t sent = server_->feedFramesSent();
  uint64_t received = peer->videoFrames;
  uint64_t samples = peer->audioSamples;
  // A second of the feed's audio goes by while no frame is sent.
  ASSERT_TRUE(loop_->runUntil([&] { return peer->audioSamples >= samples + 48000; }, 30s));
  EXPECT_EQ(server_->feedFramesSent(), sent);
  EXPECT_LE(peer->videoFrames, sent);  // at most the frames already on their way
  server_->stallMedia(false);
  ASSERT_TRUE(loop_->runUntil([&] { return peer->videoFrames >= received + 10; }, 30s));
}

TEST_F(RoomMediaTest, DroppedIcePathLeavesTheClientsChecksUnanswered) {
  TestPeer* peer = subscribe();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(loop_->runUntil([&] { return peer->videoFrames >= 5; }, 60s));
  server_->dropIce();
  uint64_t received = peer->videoFrames;
  // The feed goes on sending, but nothing reaches the client any more.
  uint64_t sent = server_->feedFramesSent();
  // Thirty more frames sent show that the feed itself is still running, so the missing frames at
  // the client come from the dropped path.
  ASSERT_TRUE(loop_->runUntil([&] { return server_->feedFramesSent() >= sent + 30; }, 30s));
  // Leaves room for three frames that were already on their way.
  EXPECT_LE(peer->videoFrames, received + 3);
}

// Clients that only test signalling keep today's placeholder exchange; WebRTC SDP that does
// not parse is refused as the real server refuses it.
TEST_F(RoomMediaTest, SignallingOnlyOffersGetPlaceholdersAndBrokenOnesAreRefused) {
  struct Case {
    const char* name;
    std::string sdp;
    bool answered;
  };
  // The first offer has no ICE or fingerprint lines. The second has both, so it presents itself as
  // WebRTC, and then breaks off into a line that is not SDP.
  const std::vector<Case> cases = {
      {"placeholder",
       "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=k\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n",
       true},
      {"broken", "a=ice-ufrag:x\r\na=fingerprint:sha-256 00\r\nnot sdp", false},
  };
  // Raised before use, so the publishers join as 101 and 102 and do not clash in the shared room.
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t handle = attach();
    ASSERT_TRUE(message(
        handle, {{"request", "join"}, {"ptype", "publisher"}, {"room", "room-1"}, {"id", ++id}}));
    json m{{"janus", "message"},
           {"session_id", session_},
           {"handle_id", handle},
           {"body", {{"request", "publish"}}},
           {"jsep", {{"type", "offer"}, {"sdp", c.sdp}}}};
    auto reply = janus_->request(m, "event");
    ASSERT_TRUE(reply);
    if (c.answered) {
      ASSERT_TRUE(reply->contains("jsep"));
      // The placeholder answer carries no ICE credentials, yet the room still reports "webrtcup",
      // so a client without media can go through the whole exchange.
      EXPECT_EQ((*reply)["jsep"]["sdp"].get<std::string>().find("a=ice-ufrag"), std::string::npos);
      EXPECT_TRUE(loop_->runUntil([&] { return sawFromRoom(handle, "webrtcup"); }));
    } else {
      // The refusal is a top-level Janus error and not an event, and the waiting request gets it
      // as its reply.
      EXPECT_EQ((*reply)["janus"], "error");
      EXPECT_EQ((*reply)["error"]["code"], 465);
      EXPECT_EQ((*reply)["error"]["reason"], "Error processing SDP");
    }
  }
}

// Every answer the simulator gives is spoken by its digital human.
class SayingAvatar : public dhsim::Avatar {
 public:
  void say(const std::string& text) override {
    // The simulator may call this on a thread of its own, so the test takes the same lock before
    // it reads `said`.
    std::lock_guard lock(mutex);
    said.push_back(text);
  }
  void drawFrame(std::chrono::nanoseconds, int, int, uint8_t*, int) override {}
  // Writes silence because the caller goes on to use the buffer, which would otherwise hold
  // undefined samples.
  void nextAudio(int16_t* out, size_t count) override { std::fill(out, out + count, 0); }
  bool speaking() const override { return false; }
  std::string subtitle() const override { return {}; }
  std::mutex mutex;
  std::vector<std::string> said;
};

TEST(SimulatorSpeechTest, AnswersAndRenderedTextsAreSpoken) {
  auto avatar = std::make_shared<SayingAvatar>();
  dhsim::SimulatorOptions options;
  options.roomOptions.media = true;
  options.roomOptions.avatar = avatar;
  dhsim::Simulator sim(options);
  ASSERT_TRUE(sim.start());
  simtest::SimClient client;
  ASSERT_TRUE(client.connect(sim.port(), dhsim::Simulator::kSignallingPath));
  ASSERT_TRUE(client.connectSession());
  ASSERT_TRUE(client.sendJson({{"action", "TEXT_QUERY"}, {"body", "你好"}}));
  // Waiting for the replies makes sure the simulator has handled both requests before `said` is
  // compared.
  ASSERT_TRUE(client.readAction("TEXT_QUERY"));
  ASSERT_TRUE(client.sendJson({{"action", "TEXT_RENDER"}, {"body", "早上好"}}));
  ASSERT_TRUE(client.readAction("TEXT_RENDER"));
  // One render request is answered by two TEXT_RENDER messages, yet its text may be spoken only
  // once.
  ASSERT_TRUE(client.readAction("TEXT_RENDER"));
  std::lock_guard lock(avatar->mutex);
  // A query is spoken as the simulator's answer, with the question at its end; a render text is
  // spoken word for word.
  EXPECT_EQ(avatar->said, (std::vector<std::string>{"这是数字人的回答：你好", "早上好"}));
  // The client stays on the signalling socket and sends no camera picture, so the count remains
  // zero even with media switched on.
  EXPECT_EQ(sim.receivedMedia().cameraFrames, 0u);
}

}  // namespace
