/*
 * Logs a view in against the recording fake room and compares the exact calls, events and log
 * lines that result. Parameters come from the host at creation and from the service at login; the
 * tests follow them through merging, URL parsing and the media server lookup to the join. Work
 * runs in two stages, a part inside login() and a part on the virtual main loop, so where a test
 * runs the loop decides what it may expect. Lookup tests add a real second thread, which a held
 * resolver keeps waiting until the test lets it go. The remaining tests cover refused logins,
 * missing permissions and the library's log lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>

#include "core/util/DHCredentialMask.h"
#include "tests/rtc/RtcViewFixture.h"

namespace rtctest {
namespace {

using Calls = std::vector<std::string>;

// Calls login() directly instead of loginView(), because loginView() runs the loop and would hide
// the boundary between the setup calls and the join.
TEST_F(RtcViewTest, LoginConfiguresTheRoomInOrderThenJoinsOnTheMainLoop) {
  createView();
  view->login(serviceParams());
  auto room = fake->lastRoom();
  ASSERT_TRUE(room);
  // The comparison is exact, so an added, dropped or reordered setup call fails the test.
  const Calls setup = {
      "initSDKWithAppID(app, tok)",
      "setMediaServerIp(127.0.0.1)",
      "setParamSettings(41)",
      "setParamSettings(18)",
      "setParamSettings(17)",
      "setParamSettings(10)",
      "setParamSettings(0)",
      "setParamSettings(9)",
      "setParamSettings(4)",
      "setParamSettings(31)",
      "setParamSettings(29)",
      "setParamSettings(15)",
      "setVideoCaptureFactory(set)",
      "enableAgc(false)",
      "setAudioSessionDelegate(set)",
      "setAudioRecordDelegate(set)",
      "presetLoudSpeaker(true)",
      "setEngineStateStatistics(false)",
      "setAudioSessionMode(videoChat)",
  };
  // The join itself waits for the main loop.
  EXPECT_EQ(room->calls(), setup);
  EXPECT_TRUE(view->getRtcStatus()->connecting);
  EXPECT_TRUE(listener->events().empty());

  loop->runUntilIdle();
  Calls all = setup;
  all.insert(all.end(), {
                            "setRemoteDisplay(set)",
                            "setSignalServerWithUrl(rtc.example.com:8989, 0)",
                            "setSignalServerUrlWithSSL(rtc.example.com:8989, 0, true)",
                            "loginRtcRoomWithRoomName(room-1, 1001, digitalhuman)",
                        });
  EXPECT_EQ(room->calls(), all);
  EXPECT_EQ(listener->events(), Calls{"4"});
  EXPECT_FALSE(view->getRtcStatus()->connecting);
  EXPECT_TRUE(view->loginStatus);
  // Logging in does not publish by itself, which agrees with isAutoPublish being false below.
  EXPECT_FALSE(view->hasPublish);

  // The login's changes are visible through the shared settings object.
  EXPECT_TRUE(settings->hasAudio && settings->hasVideo && settings->disableAudioMixWithOthers);
  // SetUp() did not set this flag; the login turned it on in the object the test still holds.
  EXPECT_TRUE(settings->isEnableExternalCapturer);
  EXPECT_FALSE(settings->isAutoPublish || settings->enableMultiStream);

  // The library's remote video view is the view's topmost child, covering it.
  auto remote = view->remoteVideoView();
  ASSERT_TRUE(remote);
  EXPECT_EQ(view->subviews().back(), remote->videoView());
  EXPECT_EQ(remote->videoView()->frame(), view->bounds());
  EXPECT_EQ(room->remoteDisplay(), remote);
  EXPECT_TRUE(logs.has(info("RTC-更新rtcParams: ") +
                       tavelin::DHCredentialMask::masked(view->rtcParams()->description())));
  EXPECT_TRUE(logs.has(info("域名解析完成: 127.0.0.1")));
  // The credential never reaches a log line.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("\"tok\""), std::string::npos) << line;
}

// Both logins share one settings object, which the first has already changed. The second room is a
// new one, so its counts start from nothing.
TEST_F(RtcViewTest, SecondLoginWithTheSameSettingsKeepsTheCaptureFactory) {
  auto first = loginView();
  EXPECT_EQ(first->count("setVideoCaptureFactory"), 1u);
  view->logout();
  loop->runUntilIdle();
  auto second = loginView();
  ASSERT_NE(first, second);
  EXPECT_EQ(second->count("setVideoCaptureFactory"), 0u);
  // A first login sends ten of these, as listed in the test above; a repeated one sends nine.
  EXPECT_EQ(second->count("setParamSettings"), 9u);
  EXPECT_EQ(logs.count(info("开启外部采集")), 1u);
}

struct MergeCase {
  const char* name;
  // A null value makes the test pass a null pointer, which is different from a dictionary with no
  // entries.
  Json service;  // null: login(absent)
  Json host;     // null: no parameter settings
  const char* wantAppId;
  const char* wantRoom;
  const char* wantMediaServer;  // "" : none set
};
// Makes a failure report show the case name instead of the raw bytes of the struct.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class RtcViewMergeTest : public RtcViewTest, public ::testing::WithParamInterface<MergeCase> {};

// Host values go in at creation and service values at login, so the room shows the merged result.
// A host value that is empty counts as not set: with appId "" the room still gets the service's
// "app".
TEST_P(RtcViewMergeTest, HostParametersOverrideTheServiceOnesWhenSet) {
  const auto& c = GetParam();
  createView(c.host.is_null() ? nullptr : RtcParams::initWithDictionary(c.host));
  auto room = loginView(c.service.is_null() ? nullptr : RtcParams::initWithDictionary(c.service));
  ASSERT_TRUE(room);
  EXPECT_EQ(room->appId(), c.wantAppId);
  EXPECT_TRUE(
      room->has(std::string("loginRtcRoomWithRoomName(") + c.wantRoom + ", 1001, digitalhuman)"))
      << testing::PrintToString(room->calls());
  auto servers = room->callsNamed("setMediaServerIp");
  // Tests the first character, so "" takes the other branch and demands that no address was set at
  // all.
  if (*c.wantMediaServer) {
    EXPECT_EQ(servers, Calls{std::string("setMediaServerIp(") + c.wantMediaServer + ")"});
  } else {
    EXPECT_TRUE(servers.empty());
  }
}

// mediaServerIp differs from udpDomain on purpose: the address that reaches the room tells which
// of the two was used.
const Json kService = {{"appId", "app"},
                       {"roomName", "room-1"},
                       {"clientId", "1001"},
                       {"clientToken", "tok"},
                       {"feedId", "2002"},
                       {"mediaServerIp", "10.9.9.9"},
                       {"rtcExternalInfo", {{"udpDomain", "127.0.0.1"}}}};

// HostAlone has no udpDomain and so sets no media server. UnresolvableDomain also ends without
// one, since names under .invalid are reserved never to resolve, yet it must still join. No held
// resolver is installed here, so that case goes through the view's own lookup.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtcViewMergeTest,
    ::testing::Values(
        // The service's own mediaServerIp is never used: the UDP domain is resolved instead.
        MergeCase{"ServiceOnly", kService, nullptr, "app", "room-1", "127.0.0.1"},
        // Host room, empty host appId: the service's appId stays.
        MergeCase{"HostRoom", kService, Json{{"roomName", "host-room"}, {"appId", ""}}, "app",
                  "host-room", "127.0.0.1"},
        MergeCase{"HostMediaServer", kService, Json{{"mediaServerIp", "10.1.2.3"}}, "app", "room-1",
                  "10.1.2.3"},
        MergeCase{"HostEmptyMediaServer", kService, Json{{"mediaServerIp", ""}}, "app", "room-1",
                  "127.0.0.1"},
        // login(absent) joins with the parameter settings alone.
        MergeCase{"HostAlone", nullptr,
                  Json{{"appId", "host-app"}, {"roomName", "r"}, {"clientId", "1001"}}, "host-app",
                  "r", ""},
        MergeCase{"UnresolvableDomain",
                  Json{{"appId", "app"},
                       {"roomName", "room-1"},
                       {"clientId", "1001"},
                       {"rtcExternalInfo", {{"udpDomain", "no-such-host.invalid"}}}},
                  nullptr, "app", "room-1", ""}),
    [](const auto& info) { return info.param.name; });

struct ServerCase {
  const char* name;
  Json url;  // null: absent
  Calls want;
  // Separates a URL that is missing, which is passed over silently, from one that is present but
  // malformed, which is logged.
  bool invalidLogged;
};
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class RtcViewServerTest : public RtcViewTest, public ::testing::WithParamInterface<ServerCase> {};

// A missing or malformed URL leaves the signal server unset but does not stop the login: the join
// is expected exactly once in each case.
TEST_P(RtcViewServerTest, SignalServerComesFromTheUrl) {
  const auto& c = GetParam();
  auto params = serviceParams();
  params->rtcServerUrl = c.url;
  auto room = loginView(params);
  Calls got = room->callsNamed("setSignalServerWithUrl");
  // The two kinds of call are collected one after the other, so the expected list has the plain
  // call first and the SSL call second.
  for (auto& s : room->callsNamed("setSignalServerUrlWithSSL")) got.push_back(s);
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(logs.contains("RTC-rtcServerUrl无效"), c.invalidLogged);
  EXPECT_EQ(room->count("loginRtcRoomWithRoomName"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtcViewServerTest,
    ::testing::Values(ServerCase{"Secure",
                                 "wss://rtc.example.com/janus",
                                 {"setSignalServerWithUrl(rtc.example.com, 0)",
                                  "setSignalServerUrlWithSSL(rtc.example.com, 0, true)"},
                                 false},
                      ServerCase{"Plain",
                                 "ws://10.0.0.1:8188/janus/x",
                                 {"setSignalServerWithUrl(10.0.0.1:8188, 0)",
                                  "setSignalServerUrlWithSSL(10.0.0.1:8188, 0, false)"},
                                 false},
                      ServerCase{"Absent", nullptr, {}, false},
                      ServerCase{"NoScheme", "rtc.example.com/janus", {}, true},
                      ServerCase{"NoJanus", "wss://rtc.example.com/rtc", {}, true}),
    [](const auto& info) { return info.param.name; });

// The leading digits are taken as the number: "12ab" gives 12, while "abc" and a missing id both
// give 0.
TEST_F(RtcViewTest, ClientIdGivesTheUserId) {
  struct Case {
    Json clientId;
    const char* want;
  } cases[] = {{"1001", "1001"}, {nullptr, "0"}, {"12ab", "12"}, {"abc", "0"}};
  // One view serves all the cases, and each pass logs it in again without a logout in between.
  createView();
  for (const auto& c : cases) {
    auto params = serviceParams();
    params->clientId = c.clientId;
    auto room = loginView(params);
    EXPECT_TRUE(
        room->has(std::string("loginRtcRoomWithRoomName(room-1, ") + c.want + ", digitalhuman)"))
        << testing::PrintToString(room->calls());
  }
}

// A resolver that answers only when the test releases it, recording the thread it ran on.
class HeldResolver {
 public:
  // The returned function captures this object, so the resolver must outlive any lookup that is
  // still running.
  tavelin::DigitalHumanRtcView::HostResolver function() {
    return [this](const std::string& name) -> std::optional<std::string> {
      // The wait below releases this lock while it blocks, which is what lets release(), names()
      // and ranOnMainThread() get in during a lookup.
      std::unique_lock<std::mutex> lock(mutex_);
      names_.push_back(name);
      onMainThread_ = platform::RunLoop::isMainThread();
      // Sent before blocking, so that waitAsked() can return while the lookup is still held.
      asked_.notify_all();
      // A safety limit: a test that fails before releasing does not leave the thread behind.
      released_.wait_for(lock, std::chrono::seconds(20), [this] { return answer_.has_value(); });
      // After a timeout the result is the same as for a name that was not found.
      return answer_ ? *answer_ : std::nullopt;
    };
  }
  // Checks the recorded names rather than the signal alone, so it also succeeds when the lookup
  // began before the call. It returns false if nothing was asked within 20 seconds.
  bool waitAsked() {
    std::unique_lock<std::mutex> lock(mutex_);
    return asked_.wait_for(lock, std::chrono::seconds(20), [this] { return !names_.empty(); });
  }
  // May be called before any lookup: the answer is kept, and a later lookup returns at once. An
  // empty ip is an answer too and means that the name was not found.
  void release(std::optional<std::string> ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(ip);
    released_.notify_all();
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  bool ranOnMainThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return onMainThread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable asked_, released_;
  std::vector<std::string> names_;
  // The outer optional says whether the test has answered, the inner one whether that answer holds
  // an address.
  std::optional<std::optional<std::string>> answer_;
  bool onMainThread_ = false;
};

class RtcViewLookupTest : public RtcViewTest {
 protected:
  // Replaces the numeric udpDomain with a name, so that the login has to ask the resolver.
  static std::shared_ptr<RtcParams> paramsWithDomain(const std::string& domain) {
    auto params = serviceParams();
    params->rtcExternalInfo = Json{{"udpDomain", domain}};
    return params;
  }
};

// Checks first that a pending lookup holds back only the login, then that the released answer
// leads to the same order of room calls as a numeric address.
TEST_F(RtcViewLookupTest, SlowMediaServerLookupLeavesTheMainLoopFreeAndTheLoginUnchanged) {
  HeldResolver resolver;
  DigitalHumanRtcView::setHostResolver(resolver.function());
  createView();
  view->login(paramsWithDomain("media.example.test"));
  auto room = fake->lastRoom();
  ASSERT_TRUE(room);
  // From here on the lookup is known to be blocked, so the checks that follow cannot pass merely
  // because it has not started.
  ASSERT_TRUE(resolver.waitAsked());
  // While the resolver is busy the main loop goes on and the room waits, still connecting.
  bool ran = false;
  loop->post([&] { ran = true; });
  loop->runUntilIdle();
  EXPECT_TRUE(ran);
  // Only the initialisation comes before the lookup; setMediaServerIp and all later setup wait for
  // the answer.
  EXPECT_EQ(room->calls(), Calls{"initSDKWithAppID(app, tok)"});
  EXPECT_TRUE(view->getRtcStatus()->connecting);
  EXPECT_TRUE(listener->events().empty());

  resolver.release("10.2.3.4");
  ASSERT_TRUE(loop->runUntil([&] { return !view->getRtcStatus()->connecting; }));
  loop->runUntilIdle();
  EXPECT_EQ(resolver.names(), std::vector<std::string>{"media.example.test"});
  EXPECT_FALSE(resolver.ranOnMainThread());
  auto calls = room->calls();
  // Guards the indexed reads below, which would run past the end of a shorter list.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[1], "setMediaServerIp(10.2.3.4)");
  EXPECT_EQ(calls[2], "setParamSettings(41)");
  EXPECT_EQ(calls.back(), "loginRtcRoomWithRoomName(room-1, 1001, digitalhuman)");
  EXPECT_EQ(listener->events(), Calls{"4"});
  EXPECT_TRUE(view->loginStatus);
  // The log lines of a blocking lookup, in the same order.
  auto lines = logs.lines();
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  // A line that is not found gives the size of the list as its position, so this confirms that the
  // line exists before its position is compared.
  ASSERT_LT(at(info("域名解析完成: 10.2.3.4")), static_cast<long>(lines.size()));
  EXPECT_LT(at(info("域名解析完成: 10.2.3.4")), at(info("开启外部采集")));
}

TEST_F(RtcViewLookupTest, MediaServerLookupThatFindsNothingOrOutlivesTheLoginSetsNoAddress) {
  HeldResolver resolver;
  DigitalHumanRtcView::setHostResolver(resolver.function());
  createView();

  // No address: the login goes on without one.
  resolver.release(std::nullopt);
  // The answer was released before the login, so this lookup does not block.
  auto room = loginView(paramsWithDomain("nowhere.example.test"));
  EXPECT_EQ(room->count("setMediaServerIp"), 0u);
  EXPECT_EQ(room->count("loginRtcRoomWithRoomName"), 1u);
  EXPECT_FALSE(logs.contains("域名解析完成"));

  // A logout while the name is looked up ends that login: nothing more reaches the room.
  view->logout();
  loop->runUntilIdle();
  // The first resolver already holds an answer and would return at once, so a login that stays
  // pending needs a new one.
  HeldResolver slow;
  DigitalHumanRtcView::setHostResolver(slow.function());
  view->login(paramsWithDomain("slow.example.test"));
  auto second = fake->lastRoom();
  // Makes sure the zero counts at the end are read from the room of the abandoned login and not
  // from the first one.
  ASSERT_NE(second, room);
  ASSERT_TRUE(slow.waitAsked());
  view->logout();
  // The logout is carried out in full while the lookup is still held, so the address arrives after
  // the login has ended.
  loop->runUntilIdle();
  slow.release("10.2.3.4");
  ASSERT_TRUE(loop->runUntil([&] { return !view->getRtcStatus()->connecting; }));
  loop->runUntilIdle();
  EXPECT_EQ(second->count("setMediaServerIp"), 0u);
  EXPECT_EQ(second->count("setParamSettings"), 0u);
  EXPECT_EQ(second->count("loginRtcRoomWithRoomName"), 0u);
}

// Both refusals come before a room is created, hence the room count of 0. A null argument fails
// here because the view has no host parameters either; with them, login(nullptr) joins, as the
// HostAlone case shows.
TEST_F(RtcViewTest, LoginWithoutParametersOrListenerStopsWithALogLine) {
  createView();
  view->login(nullptr);
  loop->runUntilIdle();
  EXPECT_TRUE(logs.has(err("RTC-启动失败，rtcParams为空")));
  EXPECT_EQ(fake->roomCount(), 0u);

  view->setRtcDelegate(nullptr);
  view->login(serviceParams());
  loop->runUntilIdle();
  EXPECT_TRUE(logs.has(err("RTC-启动失败，已销毁")));
  EXPECT_EQ(fake->roomCount(), 0u);
  EXPECT_TRUE(listener->events().empty());
}

TEST_F(RtcViewTest, MissingPermissionsClearPublishingAndReachTheListenerOnceItIsSet) {
  // Has to come before the view is created, because the permissions are checked during creation.
  app->setAuthorizationStatus(platform::CaptureMediaType::Audio,
                              platform::AuthorizationStatus::Denied);
  app->setAuthorizationStatus(platform::CaptureMediaType::Video,
                              platform::AuthorizationStatus::Denied);
  // createView() is not used, since it sets the listener and runs the loop, and the test needs to
  // look at the view before either happens.
  view = DigitalHumanRtcView::initWithFrame({0, 0, 360, 640}, settings, nullptr);
  EXPECT_TRUE(logs.has(err("RTC-start rtc with hasAudio but do not has audio access")));
  EXPECT_TRUE(logs.has(err("RTC-start rtc with hasVideo but do not has video access")));
  EXPECT_FALSE(view->getRtcStatus()->audioPublish);
  EXPECT_FALSE(view->getRtcStatus()->videoPublish);

  view->setRtcDelegate(listener);
  EXPECT_TRUE(listener->events().empty());  // delivered on the main loop
  loop->runUntilIdle();
  // One event for each missing permission, audio before video, both with code 15004.
  EXPECT_EQ(listener->events(), (Calls{"2:rtc异常/15004/启动rtc失败，没有音频权限",
                                       "2:rtc异常/15004/启动rtc失败，没有视频权限"}));
  // Once only.
  view->setRtcDelegate(listener);
  // Setting the listener again must not repeat the two errors, so the count stays at 2.
  loop->runUntilIdle();
  EXPECT_EQ(listener->events().size(), 2u);
}

// The two settings differ, so a view that mixed them up or ignored them would fail one of the
// checks.
TEST_F(RtcViewTest, CreationTakesThePublishingChoicesFromTheSettings) {
  settings->hasAudio = true;
  settings->hasVideo = false;
  createView();
  EXPECT_TRUE(view->getRtcStatus()->audioPublish);
  EXPECT_FALSE(view->getRtcStatus()->videoPublish);
  // The view has no status of its own but uses the shared one, which is why the fixture resets it
  // before and after each test.
  EXPECT_EQ(view->getRtcStatus(), DigitalHumanRtcView::shareStatus());
  EXPECT_EQ(view->rtcViewDirection, 1);
  EXPECT_FALSE(view->loginStatus);
  // The room comes with the login, not with the view.
  EXPECT_FALSE(view->getKorvuRtcRoom());
}

TEST_F(RtcViewTest, LibraryLogLinesGoThroughTheLoggerAsPlainText) {
  // Installed callbacks (even four empty ones) put the logger at callback level 1.
  tavelin::DHLogger::setLogDelegateWithError(nullptr, nullptr, nullptr, nullptr);
  // Creation comes after the logger callbacks are installed, so the level handed to the library
  // reflects them.
  createView();
  auto callback = fake->logCallback();
  ASSERT_TRUE(callback);
  EXPECT_EQ(fake->logLevel(), 1);
  // The text contains "%d" on purpose: used as a format string it would read an argument that was
  // never passed, so it has to come out unchanged.
  callback("janus 100%d done");
  EXPECT_TRUE(logs.has(info("janus 100%d done")));
}

}  // namespace
}  // namespace rtctest
