/*
 * Drives a logged-in view through a fake room and checks its reactions in four places: the calls
 * made on the room, the internal events, the public listener and the log. Tables cover the room
 * events and connection states one by one; the later tests follow whole sequences such as
 * recovery, subscription, publishing, pause and logout. The view posts part of its work to the
 * main loop, so a test sees logouts, re-logins and the video fitting only after it runs or
 * advances that loop. Most tests clear the recorded calls after login so that the expected lists
 * hold just the step under test.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>

#include "platform/AudioSession.h"
#include "tests/rtc/RtcViewFixture.h"

namespace rtctest {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// What one room event does, with the digital human's video not yet shown and the socket open.
struct EventCase {
  int64_t type;
  const char* line;  // the event's own log line (with its tag); "" for none
  Calls roomCalls;
  Calls events;    // internal events
  // A 1 marks an event that counts as a failure and starts a recovery attempt.
  int reconnects;  // reconnectCount afterwards
};
// Makes a failing row print its event number instead of the raw bytes of the struct.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.type; }

// The fixture already derives from the gtest base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in that base a second time.
class RtcViewEventTest : public RtcViewTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(RtcViewEventTest, ActsOnTheTypeAndPassesItOn) {
  const auto& c = GetParam();
  auto room = loginView();
  // Login itself calls the room, sends events and logs. Without clearing these, the exact
  // comparisons below would include them.
  room->clearCalls();
  listener->clear();
  logs.clear();
  room->raiseRoomEvent(c.type, 1001, "me");
  // The general line comes first for every type, before the type's own line.
  EXPECT_EQ(logs.lines().front(),
            info("RTC-onRoomEventUpdate: " + std::to_string(c.type) + " 1001"));
  if (*c.line) {
    EXPECT_TRUE(logs.has(c.line)) << testing::PrintToString(logs.lines());
  } else {
    // For a type without its own line, the general line must be the whole log.
    EXPECT_EQ(logs.lines().size(), 1u);
  }
  EXPECT_EQ(room->calls(), c.roomCalls);
  EXPECT_EQ(listener->events(), c.events);
  EXPECT_EQ(view->reconnectCount, c.reconnects);
  // The public listener gets the event whatever the view did with it, and as its latest call.
  EXPECT_EQ(publicListener->calls().back(), "onRoomEventUpdate(" + std::to_string(c.type) + ")");
}

// Types 105, 106, 109, 124 and 129 start a recovery, yet their internal events stay empty because
// the logout is only posted and the loop is not run here. Type 104 is different: it reports an
// error at once and uses no attempt. Types 102 and 103 depend on the subscription and are tested
// further down.
INSTANTIATE_TEST_SUITE_P(
    Table, RtcViewEventTest,
    ::testing::Values(
        EventCase{100,
                  "KORVU-DH-LOG-RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_ROOM_CREATED - 创建房间成功",
                  {},
                  {},
                  0},
        EventCase{101,
                  "KORVU-DH-LOG-RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_ROOM_JOINED - 成功进入房间: "
                  "1001, me",
                  {"getUserAttribute(1001)"},
                  {},
                  0},
        EventCase{104,
                  "KORVU-DH-LOG-RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_RECEIVED_HANGUP - "
                  "收到服务器挂断通知",
                  {},
                  {"1:rtc异常/15003/rtc启动超过2次"},
                  0},
        EventCase{105,
                  "KORVU-DH-ERROR-RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_RECEIVED_TIMEOUT - "
                  "获取房间状态超时",
                  {},
                  {},
                  1},
        EventCase{
            106,
            "KORVU-DH-ERROR-RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_SENT_TIMEOUT - 发送信号超时",
            {},
            {},
            1},
        EventCase{107,
                  "KORVU-DH-LOG-RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_SENDING_MEDIA_OK - "
                  "开始发送音视频",
                  {"muteMicphone(true)"},
                  {},
                  0},
        EventCase{108, "", {}, {}, 0},
        EventCase{
            109,
            "KORVU-DH-ERROR-RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_PUBLISHE_STREAMING_ERROR - "
            "server端规定时间内未能收到client端推送上去的流",
            {},
            {},
            1},
        EventCase{110,
                  "KORVU-DH-LOG-RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_USEREVENTS_USER_JOINED - "
                  "用户加入: 1001",
                  {},
                  {},
                  0},
        EventCase{111,
                  "KORVU-DH-LOG-RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_USEREVENTS_USER_LEAVING - "
                  "用户离开: 1001",
                  {},
                  {},
                  0},
        EventCase{124,
                  "KORVU-DH-ERROR-RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_SUBSRIBE_DUPLICATE_FAIL - "
                  "重复订阅流",
                  {},
                  {},
                  1},
        EventCase{
            128,
            "KORVU-DH-LOG-RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_REMOTE_MEDIA_OPERATE_SUCESS - "
            "远端用户媒体控制操作发送成功",
            {},
            {"0"},
            0},
        EventCase{129,
                  "KORVU-DH-LOG-RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_REMOTE_MEDIA_OPERATE_FAIL - "
                  "远端用户媒体控制操作失败",
                  {},
                  {},
                  1}),
    [](const auto& info) { return std::to_string(info.param.type); });

TEST_F(RtcViewTest, RoomJoinedMutesWhatIsNotPublished) {
  // With both switched on, the table row for 101 shows just getUserAttribute. Switching them off
  // adds one call for the microphone and one for the camera.
  settings->hasAudio = false;
  settings->hasVideo = false;
  auto room = loginView();
  room->clearCalls();
  room->raiseRoomEvent(101, 1001, "me");
  EXPECT_EQ(room->calls(),
            (Calls{"getUserAttribute(1001)", "enableLocalAudio(false)", "muteCamera()"}));
}

struct StateCase {
  // Decides whether a state is acted on. States 200 to 203 count for type 2, so 203 with type 1 is
  // merely passed on. The signal states are handled for types 1 and 2, while 153 with type 3 is
  // merely passed on.
  int32_t type;
  int32_t state;
  const char* line;  // "" : only passed on
  bool reconnects;
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.type << "/" << c.state; }

class RtcViewStateTest : public RtcViewTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(RtcViewStateTest, ActsOnSignalStatesAlwaysAndMediaStatesOnTheMediaChannel) {
  const auto& c = GetParam();
  auto room = loginView();
  logs.clear();
  room->raiseConnectState(c.type, c.state);
  if (*c.line) {
    // Compares the first line, since a failed state goes on to log its recovery after it.
    EXPECT_EQ(logs.lines().front(), c.line);
  } else {
    EXPECT_TRUE(logs.lines().empty()) << testing::PrintToString(logs.lines());
  }
  // Only the two failed states, 153 and 203, use an attempt, and each row starts from a count of
  // 0.
  EXPECT_EQ(view->reconnectCount, c.reconnects ? 1 : 0);
  EXPECT_EQ(publicListener->calls().back(), "onPeerConnectStateUpdateWithType(" +
                                                std::to_string(c.type) + ", " +
                                                std::to_string(c.state) + ")");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RtcViewStateTest,
    ::testing::Values(
        StateCase{1, 150,
                  "KORVU-DH-LOG-RTC-onPeerConnectStateUpdateWithType: "
                  "RTC_SIGNAL_CHANNEL_STATS_ESTABLISHING - 信号连接状态: 开启中",
                  false},
        StateCase{2, 151,
                  "KORVU-DH-LOG-RTC-onPeerConnectStateUpdateWithType: "
                  "RTC_SIGNAL_CHANNEL_STATS_ESTABLISHED - 信号连接状态: 开启成功",
                  false},
        StateCase{
            1, 152,
            "KORVU-DH-LOG-RTC-onPeerConnectStateUpdateWithType: RTC_SIGNAL_CHANNEL_STATS_CLOSED "
            "- 信号连接状态: 关闭",
            false},
        StateCase{1, 153,
                  "KORVU-DH-ERROR-RTC-onPeerConnectStateUpdateWithType: "
                  "RTC_SIGNAL_CHANNEL_STATS_FAILED - 信号连接状态: 开启失败",
                  true},
        StateCase{1, 200, "", false}, StateCase{1, 203, "", false},
        StateCase{2, 200,
                  "KORVU-DH-LOG-RTC-onPeerConnectStateUpdateWithType: "
                  "RTC_MEDIA_CHANNEL_STATS_CONNECTING - 媒体连接状态: 连接中",
                  false},
        StateCase{2, 201,
                  "KORVU-DH-LOG-RTC-onPeerConnectStateUpdateWithType: "
                  "RTC_MEDIA_CHANNEL_STATS_CONNECTED - 媒体连接状态: 连接成功",
                  false},
        StateCase{2, 202,
                  "KORVU-DH-LOG-RTC-onPeerConnectStateUpdateWithType: "
                  "RTC_MEDIA_CHANNEL_STATS_DISCONNECTED - 媒体连接状态: 未连接",
                  false},
        StateCase{2, 203,
                  "KORVU-DH-ERROR-RTC-onPeerConnectStateUpdateWithType: "
                  "RTC_MEDIA_CHANNEL_STATS_FAILED - 媒体连接状态: 连接失败",
                  true},
        StateCase{3, 153, "", false}),
    [](const auto& info) {
      // Both numbers are needed for a unique test name, because types and states repeat across
      // rows: 1_203 and 2_203 are separate tests.
      return std::to_string(info.param.type) + "_" + std::to_string(info.param.state);
    });

TEST_F(RtcViewTest, OtherCallbacksArePassedOn) {
  auto room = loginView();
  // The three callbacks below must reach the public listener in the order they were raised, with
  // nothing in between.
  publicListener->clear();
  room->raisePeerConnectState(201);
  room->raiseError(-3);
  room->raiseTextMessage("hi");
  EXPECT_EQ(publicListener->calls(), (Calls{"onPeerConnectStateUpdate(201)",
                                            "onErrorInfoUpdate(-3)", "onTextMessageArrival(hi)"}));
}

// --- Recovery --------------------------------------------------------------------------------

TEST_F(RtcViewTest, ThreeTimeoutsGiveTwoReloginsTwoSecondsApartThenFailure) {
  auto first = loginView();
  listener->clear();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // Fetched again in each pass, because every re-login makes a new room and the failure has to
    // come from the current one.
    auto room = fake->lastRoom();
    room->raiseRoomEvent(105, 1001);
    EXPECT_EQ(view->reconnectCount, attempt);
    loop->runUntilIdle();  // the posted logout
    EXPECT_TRUE(room->loggedOut());
    EXPECT_FALSE(view->getKorvuRtcRoom());
    // Stops one millisecond short of the delay to show that the re-login does not come early. In
    // the first pass the room count is still 1 here and becomes 2 after the last millisecond.
    loop->advance(2s - 1ms);
    EXPECT_EQ(fake->roomCount(), static_cast<size_t>(attempt));
    loop->advance(1ms);
    EXPECT_EQ(fake->roomCount(), static_cast<size_t>(attempt + 1));
    EXPECT_TRUE(fake->lastRoom()->has("loginRtcRoomWithRoomName(room-1, 1001, digitalhuman)"));
  }
  EXPECT_EQ(logs.count(info("RTC-reconnect，webSocket状态正常，开始重连rtc")), 2u);
  // The third failure in a row is past the limit of two re-logins, so the view reports an error
  // and leaves recovery to the socket. Advancing ten seconds shows that no fourth room follows.
  fake->lastRoom()->raiseRoomEvent(105, 1001);
  EXPECT_TRUE(logs.has(err("RTC-reconnect error超过2次，开始重连webSocket")));
  loop->advance(10s);
  EXPECT_EQ(fake->roomCount(), 3u);
  // Each re-login contributes "3" from its logout and "4" from its login; the error closes the
  // list.
  EXPECT_EQ(listener->events(), (Calls{"3", "4", "3", "4", "1:rtc异常/15003/rtc启动失败"}));
}

TEST_F(RtcViewTest, ReportsOfOneFailureUseOneAttempt) {
  auto room = loginView();
  listener->clear();
  room->raiseConnectState(2, 203);  // the publisher's and the subscriber's media both fail
  // Arrives before the posted logout has run, and must not count as a second failure.
  room->raiseConnectState(2, 203);
  loop->runUntilIdle();
  room->raiseRoomEvent(105, 1001);  // before the re-login: still the same failure
  EXPECT_EQ(view->reconnectCount, 1);
  // The delay runs from the first report. The two later ones neither extend it nor add another
  // login, so there are exactly two rooms.
  loop->advance(2s);
  EXPECT_EQ(fake->roomCount(), 2u);
  EXPECT_EQ(listener->events(), (Calls{"3", "4"}));
  // After the re-login a new failure is a new attempt.
  fake->lastRoom()->raiseRoomEvent(105, 1001);
  // Two, not one: a re-login alone does not reset the count. That takes a valid video size report.
  EXPECT_EQ(view->reconnectCount, 2);
}

TEST_F(RtcViewTest, FailureWhileTheSocketIsNotOpenOnlyLogs) {
  // 1 is the open state. With each of these three the view leaves recovery to the socket.
  for (int64_t state : {0, 2, 3}) {
    auto room = loginView();
    listener->clear();
    wsState = state;
    // Even 104, which reports an error while the socket is open, stays silent here and leaves just
    // the log line.
    room->raiseRoomEvent(104, 1001);
    room->raiseConnectState(2, 203);
    // Longer than the two-second delay, so a re-login queued by mistake would show up.
    loop->advance(3s);
    // Two lines, one for each failure. The state is part of the text, so lines from earlier passes
    // are not counted.
    EXPECT_EQ(logs.count(err("RTC-reconnect，webSocket状态：" + std::to_string(state) +
                             "，等待webSocket重连，跳过")),
              2u);
    EXPECT_TRUE(listener->events().empty());
    EXPECT_EQ(view->reconnectCount, 0);
    EXPECT_FALSE(room->loggedOut());
    wsState = 1;
  }
}

TEST_F(RtcViewTest, FailureWhileALoginIsPreparedIsIgnored) {
  createView();
  // The loop is not run after this call, so the login step is still waiting and the view counts as
  // connecting when the failures arrive.
  view->login(serviceParams());
  auto room = fake->lastRoom();
  room->raiseRoomEvent(105, 1001);
  room->raiseRoomEvent(104, 1001);
  loop->advance(3s);
  EXPECT_EQ(view->reconnectCount, 0);
  EXPECT_EQ(fake->roomCount(), 1u);
  EXPECT_FALSE(logs.contains("RTC-reconnect"));
  // The single "4" comes from the login itself; neither failure added an event.
  EXPECT_EQ(listener->events(), Calls{"4"});
}

TEST_F(RtcViewTest, LoginStepAfterALogoutEndsTheLoginSoLaterFailuresRecover) {
  createView();
  // Posted before the login's own step, so it runs first and takes away the room that the login
  // has just made.
  view->logout();
  view->login(serviceParams());  // its room is gone again before the posted login step runs
  loop->runUntilIdle();
  // If the flag stayed set, every later failure would be ignored as one during a login, and the
  // view could not recover.
  EXPECT_FALSE(view->getRtcStatus()->connecting);
  // The fake still holds the room that the view has let go, so it can raise a failure from it.
  fake->lastRoom()->raiseRoomEvent(105, 1001);
  loop->runUntilIdle();
  EXPECT_TRUE(logs.has(info("RTC-reconnect，webSocket状态正常，开始重连rtc")));
  EXPECT_EQ(view->reconnectCount, 1);
}

TEST_F(RtcViewTest, ReloginOfADroppedViewStopsAtTheListenerCheck) {
  auto room = loginView();
  room->raiseRoomEvent(106, 1001);
  // Dropped after the failure but before the delayed re-login, which checks for a listener when it
  // runs and then stops without making a room.
  view->setRtcDelegate(nullptr);
  loop->advance(2s);
  EXPECT_TRUE(logs.has(err("RTC-启动失败，已销毁")));
  EXPECT_EQ(fake->roomCount(), 1u);
}

TEST_F(RtcViewTest, RecoveryFromTheRoomsOwnThread) {
  auto room = loginView();
  // The failure comes in on another thread, while the logout and the re-login it starts run on the
  // loop that the test advances afterwards.
  testsupport::FakeKorvuRoom::onRoomThread([&] { room->raiseRoomEvent(105, 1001); });
  loop->advance(2s);
  // Stops the test here if recovery failed, since the steps below need the second room.
  ASSERT_EQ(fake->roomCount(), 2u);
  auto second = fake->lastRoom();
  testsupport::FakeKorvuRoom::onRoomThread([&] {
    second->raiseRoomEvent(101, 1001);
    second->raiseRoomEvent(102, 2002);
    second->raiseVideoSize(720, 1280);
  });
  loop->runUntilIdle();
  // The size report resets the count from 1 to 0, also when it comes from the room's thread.
  EXPECT_EQ(view->reconnectCount, 0);
  EXPECT_EQ(listener->events().back(), "0");
  EXPECT_TRUE(second->has("subsribeStreaming([2002])"));
}

// --- Video shown -----------------------------------------------------------------------------

TEST_F(RtcViewTest, SizeReportResetsTheCountAndReappliesTheChoicesInOrder) {
  auto room = loginView();
  // Brings the count to 1 so that the reset below can be seen.
  room->raiseRoomEvent(105, 1001);
  loop->advance(2s);
  room = fake->lastRoom();
  EXPECT_EQ(view->reconnectCount, 1);
  room->raiseRoomEvent(101, 1001);
  // Subscribes the feed before the size report. The report then tries to subscribe again, which is
  // refused and logged.
  room->raiseRoomEvent(102, 2002);
  room->clearCalls();
  listener->clear();
  logs.clear();

  room->raiseVideoSize(1280, 720);
  EXPECT_EQ(logs.lines().front(),
            info("RTC-remoteVideoView: 数字人启动成功, width: 1280.000000, height: 720.000000"));
  EXPECT_EQ(view->reconnectCount, 0);
  // The order is fixed: microphone mute, loudspeaker with its sound mode, then publishing. There
  // is one publishStreaming although both audio and video are applied.
  EXPECT_EQ(room->calls(),
            (Calls{"muteMicphone(true)", "switchAudioCategaryWithSpeaker(true)", "setSoundMode(0)",
                   "publishStreaming()", "enableLocalAudio(true)"}));
  EXPECT_TRUE(logs.has(err("RTC-subscribeStream error: 1")));  // already subscribed
  EXPECT_EQ(listener->events(), Calls{"0"});
  EXPECT_EQ(publicListener->calls().back(), "remoteVideoView(1280x720)");

  // The fitting happens on the main loop: 16:9 in the 9:16 view, centred.
  loop->runUntilIdle();
  auto frame = view->remoteVideoView()->videoView()->frame();
  // The height fills the view, so the width is 640 * 16 / 9 = 1137.78 and centring gives x = (360
  // - 1137.78) / 2 = -388.89.
  EXPECT_NEAR(frame.height(), 640, 0.01);
  EXPECT_NEAR(frame.width(), 1137.78, 0.01);
  EXPECT_NEAR(frame.x(), -388.89, 0.01);
  EXPECT_EQ(frame.y(), 0);

  // The next failure starts again with a re-login.
  room->raiseRoomEvent(106, 1001);
  EXPECT_EQ(view->reconnectCount, 1);
}

TEST_F(RtcViewTest, ZeroVideoSizeIsLoggedAndIgnored) {
  auto room = loginView();
  // Leaves the count at 1, so a size that was wrongly accepted would show as a reset to 0.
  room->raiseRoomEvent(105, 1001);
  loop->advance(2s);
  room = fake->lastRoom();
  room->clearCalls();
  listener->clear();
  publicListener->clear();
  // One zero side is enough to reject the size, so each side is tried alone.
  room->raiseVideoSize(0, 720);
  room->raiseVideoSize(1280, 0);
  loop->runUntilIdle();
  EXPECT_TRUE(
      logs.has(err("RTC-remoteVideoView: 视频尺寸无效, width: 0.000000, height: 720.000000")));
  EXPECT_FALSE(logs.contains("数字人启动成功"));
  EXPECT_TRUE(room->calls().empty());
  EXPECT_TRUE(listener->events().empty());
  EXPECT_TRUE(publicListener->calls().empty());
  EXPECT_EQ(view->reconnectCount, 1);
  // The video still fills the view's bounds, as no fitting was posted.
  EXPECT_EQ(view->remoteVideoView()->videoView()->frame(), view->bounds());
}

// --- Subscriptions ---------------------------------------------------------------------------

TEST_F(RtcViewTest, UserJoinedSubscribesTheDigitalHumansFeed) {
  auto room = loginView();
  room->clearCalls();
  room->raiseRoomEvent(102, 2002);
  // The speaker state is applied first, then any old subscription is stopped, then the new one
  // starts. The stop gets nil because no earlier user is remembered.
  EXPECT_EQ(room->calls(), (Calls{"muteSpeaker(false)", "stopSubscribeStreaming(nil)",
                                  "subsribeStreaming([2002])"}));
  EXPECT_EQ(view->subscribeUserIds(), (DigitalHumanRtcView::UserIds{2002}));
  EXPECT_EQ(view->prevSubscribeUserIds(), (DigitalHumanRtcView::UserIds{2002}));
  EXPECT_TRUE(view->getRtcStatus()->enableSubscribe);
  EXPECT_TRUE(logs.has(info("RTC-subscribeStream: 1 by userId: 2002, and prevUserId: (null)")));

  room->clearCalls();
  // A second subscription is refused while one is active: it logs and leaves the room alone.
  view->subscribeStreaming(true, std::nullopt);
  EXPECT_TRUE(logs.has(err("RTC-subscribeStream error: 1")));
  EXPECT_TRUE(room->calls().empty());

  view->subscribeStreaming(false, DigitalHumanRtcView::UserIds{2002});
  EXPECT_EQ(room->calls(), Calls{"stopSubscribeStreaming([2002])"});
  // An explicit stop forgets both the current and the remembered user, unlike the user leaving the
  // room.
  EXPECT_FALSE(view->subscribeUserIds());
  EXPECT_FALSE(view->prevSubscribeUserIds());
  EXPECT_FALSE(view->getRtcStatus()->subscribeStream);
}

TEST_F(RtcViewTest, ARememberedUserIsSubscribedWhenThatUserJoins) {
  auto room = loginView();
  // No user has joined yet, so the request is refused, but its user is kept for later.
  view->subscribeStreaming(true, DigitalHumanRtcView::UserIds{9});
  EXPECT_TRUE(logs.has(err("RTC-subscribeStream error by subscribe status is disabled")));
  EXPECT_EQ(view->prevSubscribeUserIds(), (DigitalHumanRtcView::UserIds{9}));
  room->clearCalls();
  // User 7 is not the remembered one, so nothing is subscribed; the log names 9 as the user being
  // waited for.
  room->raiseRoomEvent(102, 7);
  EXPECT_TRUE(
      logs.has(info("RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_USER_JOINED - 上次拉流的用户： 9")));
  EXPECT_EQ(room->count("subsribeStreaming"), 0u);
  room->raiseRoomEvent(102, 9);
  EXPECT_TRUE(room->has("subsribeStreaming([9])"));
  // The stop before the new subscription now names the remembered user instead of nil.
  EXPECT_TRUE(room->has("stopSubscribeStreaming([9])"));
}

TEST_F(RtcViewTest, SubscribingWithoutAnyUserIdentifier) {
  auto params = serviceParams();
  // The user to subscribe comes from the login parameters and not from the event, so without a
  // feed the join of 2002 has nobody to subscribe.
  params->feedId = "";
  auto room = loginView(params);
  room->raiseRoomEvent(102, 2002);
  EXPECT_TRUE(logs.has(err("RTC-subscribeStream error by without userId")));
  EXPECT_EQ(room->count("subsribeStreaming"), 0u);
  // An empty list counts as none.
  logs.clear();
  view->subscribeStreaming(true, DigitalHumanRtcView::UserIds{});
  EXPECT_TRUE(logs.has(err("RTC-subscribeStream error by without userId")));
}

TEST_F(RtcViewTest, AnEmptyListSubscribesTheFeed) {
  auto room = loginView();
  room->raiseRoomEvent(102, 2002);
  // Clears the remembered user as well, so the 2002 subscribed below can only come from the feed.
  view->subscribeStreaming(false, std::nullopt);
  room->clearCalls();
  view->subscribeStreaming(true, DigitalHumanRtcView::UserIds{});
  EXPECT_EQ(room->calls(), (Calls{"stopSubscribeStreaming(nil)", "subsribeStreaming([2002])"}));
}

TEST_F(RtcViewTest, LeavingOfTheSubscribedUserClearsTheSubscription) {
  auto room = loginView();
  room->raiseRoomEvent(102, 2002);
  // Another user leaving does not touch the subscription.
  room->raiseRoomEvent(103, 7);
  EXPECT_TRUE(view->subscribeUserIds());
  room->raiseRoomEvent(103, 2002);
  EXPECT_TRUE(
      logs.has(info("RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_USER_LEAVING - 用户: 2002 离开房间")));
  EXPECT_FALSE(view->subscribeUserIds());
  // The remembered user is kept, so the same user can be subscribed again after coming back.
  EXPECT_TRUE(view->prevSubscribeUserIds());
}

// --- Publishing and other controls -----------------------------------------------------------

TEST_F(RtcViewTest, PublishingCallsPublishStreamingOncePerLogin) {
  auto room = loginView();
  room->clearCalls();
  // The first publish of a login sends publishStreaming. The video call after it adds nothing on
  // the room, and switching audio off just disables the local audio.
  view->publishAudioStreaming(true);
  view->publishVideoStreaming(true);
  view->publishAudioStreaming(false);
  EXPECT_EQ(room->calls(),
            (Calls{"publishStreaming()", "enableLocalAudio(true)", "enableLocalAudio(false)"}));
  EXPECT_TRUE(logs.has(info("RTC-publishAudioStreaming: 1")));
  EXPECT_TRUE(logs.has(info("RTC-publishVideoStreaming: 1")));
  EXPECT_FALSE(view->getRtcStatus()->audioPublish);
  EXPECT_TRUE(view->getRtcStatus()->videoPublish);

  // A new login publishes again.
  room = loginView();
  room->clearCalls();
  // Video alone is enough to send publishStreaming for the new login.
  view->publishVideoStreaming(true);
  EXPECT_EQ(room->calls(), Calls{"publishStreaming()"});
}

TEST_F(RtcViewTest, PublishingWithoutPermissionOnlyLogs) {
  auto room = loginView();
  app->setAuthorizationStatus(platform::CaptureMediaType::Audio,
                              platform::AuthorizationStatus::Denied);
  room->clearCalls();
  // Set to false first, so that a denied request which still wrote the status would be noticed.
  view->getRtcStatus()->audioPublish = false;
  view->publishAudioStreaming(true);
  EXPECT_TRUE(logs.has(info("RTC-publishAudioStreaming: 1")));
  EXPECT_TRUE(room->calls().empty());
  EXPECT_FALSE(view->getRtcStatus()->audioPublish);
  // Stays false, so a later permitted request can still send publishStreaming.
  EXPECT_FALSE(view->hasPublish);
}

TEST_F(RtcViewTest, ControlsWriteTheStatusAndTellTheRoom) {
  auto room = loginView();
  room->clearCalls();
  view->switchLoudSpeaker(false);
  view->mute(false);
  view->subscribeAudio(false);
  // The loudspeaker switch makes two calls, with sound mode 1 for off and 0 for on. subscribeAudio
  // is inverted on its way to the room: false becomes muteSpeaker(true).
  EXPECT_EQ(room->calls(), (Calls{"switchAudioCategaryWithSpeaker(false)", "setSoundMode(1)",
                                  "muteMicphone(false)", "muteSpeaker(true)"}));
  auto status = view->getRtcStatus();
  EXPECT_FALSE(status->speakLoud || status->mute || status->subscribeAudio);
  EXPECT_TRUE(logs.has(info("RTC-switchLoudSpeaker: 0")));
  EXPECT_TRUE(logs.has(info("RTC-mute: 0")));
  EXPECT_TRUE(logs.has(info("RTC-subscribeAudio: 0")));
}

TEST_F(RtcViewTest, ControlsWithoutARoomStillWriteTheStatus) {
  createView();
  // There is no room to tell yet, so the choice is kept in the shared status alone.
  view->mute(false);
  view->switchLoudSpeaker(false);
  EXPECT_FALSE(DigitalHumanRtcView::shareStatus()->mute);
  // The next login takes the loudspeaker choice with it.
  auto room = loginView();
  EXPECT_TRUE(room->has("presetLoudSpeaker(false)"));
}

TEST_F(RtcViewTest, RecordedAudioIsPassedOnOnlyWhileUnmuted) {
  auto room = loginView();
  // A new status starts muted, so this first block must not reach the listener.
  room->raiseAudioRecord(std::vector<uint8_t>(640, 1));
  EXPECT_TRUE(publicListener->calls().empty());
  view->mute(false);
  room->raiseAudioRecord(std::vector<uint8_t>(640, 1), 16000, 1, 16, 0);
  EXPECT_EQ(publicListener->calls(), Calls{"onAudioRecord(640, 16000, 1, 16, 0)"});
}

TEST_F(RtcViewTest, PauseAndResume) {
  auto room = loginView();
  room->clearCalls();
  listener->clear();
  view->pause(true);
  // Nobody is subscribed yet, so the play states go out with user 0. After the join below they
  // carry 2002.
  EXPECT_EQ(room->calls(), (Calls{"enableLocalAudio(false)", "setRemoteAudioPlayState(0, 0)",
                                  "setRemoteVideoPlayState(0, 0)"}));
  EXPECT_TRUE(logs.has(info("RTC-pause: 1")));

  room->raiseRoomEvent(102, 2002);
  room->clearCalls();
  view->pause(false);
  // Resuming turns the local audio back on because pausing left the user's publishing choice
  // alone. publishStreaming appears since this login had not published before.
  EXPECT_EQ(room->calls(),
            (Calls{"setRemoteAudioPlayState(1, 2002)", "setRemoteVideoPlayState(1, 2002)",
                   "publishStreaming()", "enableLocalAudio(true)"}));
  EXPECT_EQ(listener->events(), (Calls{"3", "3"}));
}

TEST_F(RtcViewTest, LogoutTwice) {
  auto room = loginView();
  // Held here because the view drops its own reference at logout, and the test must still see that
  // it left its parent.
  auto remote = view->remoteVideoView();
  room->raiseRoomEvent(102, 2002);
  listener->clear();
  auto audio = platform::AudioSession::sharedInstance();
  // setMode returns an error object, so false means it worked. The logout has to put the mode back
  // to Default.
  ASSERT_FALSE(audio->setMode(platform::AudioSessionMode::VideoChat));  // as the room does
  view->logout();
  EXPECT_TRUE(view->getKorvuRtcRoom());  // posted, even on the main thread
  loop->runUntilIdle();
  EXPECT_TRUE(room->has("logoutRtcRoom()"));
  EXPECT_FALSE(view->getKorvuRtcRoom());
  EXPECT_FALSE(view->remoteVideoView());
  EXPECT_FALSE(remote->superview());
  EXPECT_FALSE(view->prevSubscribeUserIds());
  EXPECT_TRUE(view->subscribeUserIds());  // left as it is
  EXPECT_FALSE(view->getRtcStatus()->enableSubscribe);
  EXPECT_EQ(audio->mode(), platform::AudioSessionMode::Default);

  // Without a room, a second logout still logs and sends its "3", but the old room gets no second
  // logoutRtcRoom.
  view->logout();
  loop->runUntilIdle();
  EXPECT_EQ(logs.count(info("RTC-logout: 1")), 2u);
  EXPECT_EQ(room->count("logoutRtcRoom"), 1u);
  EXPECT_EQ(listener->events(), (Calls{"3", "3"}));
}

TEST_F(RtcViewTest, PostedLogoutKeepsTheViewAlive) {
  auto room = loginView();
  std::weak_ptr<DigitalHumanRtcView> weak = view;
  view->logout();
  // Drops the test's own reference. From here the posted logout keeps the view alive, and the view
  // is destroyed once that has run.
  view.reset();
  EXPECT_FALSE(weak.expired());
  loop->runUntilIdle();
  EXPECT_TRUE(room->has("logoutRtcRoom()"));
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(logs.has(info("RTC-dealloc")));
}

}  // namespace
}  // namespace rtctest

namespace rtctest {
namespace {

TEST_F(RtcViewTest, ByDefaultTheSharedSignallingClientTellsTheSocketState) {
  auto room = loginView();
  // Passing null removes the fixture's source, which reports wsState, and brings back the default
  // one.
  DigitalHumanRtcView::setWebSocketStatusSource(nullptr);
  room->raiseRoomEvent(105, 1001);  // the shared client has no socket yet: state 0
  EXPECT_TRUE(logs.has(err("RTC-reconnect，webSocket状态：0，等待webSocket重连，跳过")));
  // State 0 is not open, so the failure is logged and uses no attempt.
  EXPECT_EQ(view->reconnectCount, 0);
}

}  // namespace
}  // namespace rtctest
