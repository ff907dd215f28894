// Shared pieces of the tests against a real Janus server: a listener that records what a
// network room reports (from the room's threads), and a fixture that starts Janus in a network
// namespace and logs network rooms into it. Tests skip with one line where no namespace can be
// made.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvu/RtcConnectState.h"
#include "korvu/net/NetRoom.h"
#include "testsupport/JanusClient.h"
#include "testsupport/JanusServer.h"

namespace janustest {

using namespace std::chrono_literals;

class RoomRecorder : public korvu::KorvuRtcRoomDelegate {
 public:
  void onRoomEventUpdate(const korvu::RtcRoomEvent& e) override {
    add([&] { events.emplace_back(e.rtcRoomEventType, e.rtcRoomUserInfo.userID); });
  }
  void onPeerConnectStateUpdateWithType(int32_t type, int32_t state) override {
    add([&] { states.emplace_back(type, state); });
  }
  void onPeerConnectStateUpdate(int32_t) override {}
  void onStreamInfoUpdate(const korvu::RtcStreamInfo& info) override {
    add([&] { streams.emplace_back(info.change, info.userID); });
  }
  void onErrorInfoUpdate(int32_t code) override {
    add([&] { errors.push_back(code); });
  }
  void onEngineStatisticsInfo(const korvu::RtcEngineStatistics&) override {}

  // Waits for `done` (checked under the lock); the limit is a safety net, not a timing.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, done);
  }
  bool hasEvent(int64_t type) const {
    return std::any_of(events.begin(), events.end(), [&](auto& e) { return e.first == type; });
  }
  int countEvent(int64_t type, int64_t user) const {
    return static_cast<int>(std::count(events.begin(), events.end(), std::pair{type, user}));
  }
  int countStream(korvu::RtcStreamInfo::Change change, int64_t user) const {
    return static_cast<int>(std::count(streams.begin(), streams.end(), std::pair{change, user}));
  }
  bool hasState(int32_t state) const {
    return std::any_of(states.begin(), states.end(), [&](auto& s) { return s.second == state; });
  }
  int countState(int32_t state) const {
    return static_cast<int>(
        std::count_if(states.begin(), states.end(), [&](auto& s) { return s.second == state; }));
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<int64_t, int64_t>> events;  // type, user
  std::vector<std::pair<int32_t, int32_t>> states;  // channel, state
  std::vector<int32_t> errors;
  std::vector<std::pair<korvu::RtcStreamInfo::Change, int64_t>> streams;  // change, user

 protected:
  template <class Fn>
  void add(Fn fn) {
    {
      std::lock_guard lock(mutex);
      fn();
    }
    cv.notify_all();
  }
};

// Starts Janus for the test, or ends the test: skipped where Janus cannot run here, failed where
// it did not come up.
#define START_JANUS(...)                          \
  do {                                            \
    startJanus(__VA_ARGS__);                      \
    if (IsSkipped() || HasFatalFailure()) return; \
  } while (0)

class JanusFixture : public ::testing::Test {
 protected:
  // Use START_JANUS: a skip or failure here only ends this function.
  void startJanus(const testsupport::JanusServer::Options& options) {
    if (auto why = testsupport::JanusServer::unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(janus.start(options)) << janus.error();
  }

  std::string signalServer() const { return janus.address() + ":" + std::to_string(janus.port()); }

  // A network room logging into `room` as `user`.
  std::shared_ptr<korvu::net::NetRoom> login(const std::shared_ptr<RoomRecorder>& recorder,
                                             const std::string& room, int64_t user,
                                             korvu::net::NetRoomOptions options = {}) {
    auto net = std::make_shared<korvu::net::NetRoom>("app", "", recorder, options);
    net->setSignalServerUrlWithSSL(signalServer(), 0, false);
    net->loginRtcRoomWithRoomName(room, user, "digitalhuman");
    return net;
  }

  // Janus's participants of the room, asked until `want` holds (each ask is a round trip to
  // Janus; the count is a safety limit).
  bool participantsBecome(const std::function<bool(const std::vector<std::string>&)>& want) {
    for (int i = 0; i < 100; ++i) {
      auto ids = janus.participants();
      if (ids && want(*ids)) return true;
    }
    return false;
  }
  bool handlesBecome(size_t count) {
    for (int i = 0; i < 100; ++i) {
      if (janus.handleCount() == count) return true;
    }
    return false;
  }
  bool sessionsBecome(size_t count) {
    for (int i = 0; i < 100; ++i) {
      auto ids = janus.sessions();
      if (ids && ids->size() == count) return true;
    }
    return false;
  }

  testsupport::JanusServer janus;
};

inline bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace janustest
