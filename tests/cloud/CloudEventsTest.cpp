// What the cloud view does with the session's events and the service's messages: flags, log
// lines and cloud events per session event, the bring-up and recovery sequences, events from
// other threads, DOWN_CLIENT and QUEUE_WAITING, status callbacks, camera images and audio.
#include <cstring>
#include <regex>
#include <thread>

#include "tests/cloud/CloudViewFixture.h"

namespace cloudtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The colon and the space belong to the prefix, so that what is left after cutting it is exactly
// the event name.
constexpr const char* kEventLinePrefix = "KORVU-DH-LOG-CLOUD-onDigitalHumanEventUpdate: ";

// Searching backwards from position 0 can match only at the start of a line, so lines that merely
// contain the prefix are left out. The order of the log is kept: a captured line ending in
// "onDigitalHumanEventUpdate: DH_LIB_OPEN" comes back as "DH_LIB_OPEN". Callers compare the whole
// vector, so an extra or repeated event line fails a test just as a lost one does.
std::vector<std::string> eventLines(const testsupport::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines())
    if (line.rfind(kEventLinePrefix, 0) == 0) out.push_back(line.substr(strlen(kEventLinePrefix)));
  return out;
}

// Every event but 10004: its log line (or none), its cloud events when the view is already
// loading, and the flags it changes; each also clears isDigitalHumanLoaded.
struct EventCase {
  int32_t code;
  const char* line;  // after the prefix; empty for none
  // Written the way the listener records them: the code alone when there is no object, as in
  // "20007", otherwise code, colon and the object as text, as in "20005:true".
  std::vector<std::string> events;
  bool wsConnect;  // isWsConnect afterwards (true before)
  bool reconnect;  // isReconnected afterwards (false before)
  bool rtcLogin;   // isRtcLogin afterwards (true before)
};

class SessionEventTest : public CloudViewTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(SessionEventTest, SetsFlagsLogsAndReports) {
  const EventCase& c = GetParam();
  attach();
  ASSERT_TRUE(view->isLoading);  // the session's own 10000 at login
  // The starting values are picked so that a change shows: isReconnected begins false because
  // 10000 must raise it, and the other three begin true because some event must clear them.
  view->isWsConnect = true;
  view->isReconnected = false;
  view->isRtcLogin = true;
  view->isDigitalHumanLoaded = true;
  // Attaching has already produced cloud events of its own; they are dropped here so that the
  // comparison below sees only what this one event causes.
  listener->clear();
  testsupport::LogCapture logs;
  const tavelin::DHError error{tavelin::DHError::kURLErrorDomain, 15001, "lost"};
  event(c.code, c.code == tavelin::DH_LIB_ERROR ? DHEventObject(error) : DHEventObject());
  // An empty line in the table means that no line is written at all, so it is turned into an empty
  // vector and not into a vector holding one empty string.
  EXPECT_EQ(eventLines(logs),
            *c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  // With loading already on, 10000 and the others add no "20005:true"; that event is reported when
  // the loading state changes, not each time it is set.
  EXPECT_EQ(listener->events(), c.events);
  EXPECT_TRUE(view->isLoading);
  EXPECT_FALSE(view->isDigitalHumanLoaded);
  EXPECT_EQ(view->isWsConnect, c.wsConnect);
  EXPECT_EQ(view->isReconnected, c.reconnect);
  EXPECT_EQ(view->isRtcLogin, c.rtcLogin);
  // Only the error row carries an object. It is compared as an object as well as by its text in
  // the table, so the host gets the session's error with its domain, code and message intact.
  if (c.code == tavelin::DH_LIB_ERROR) {
    ASSERT_EQ(listener->objects.size(), 1u);
    EXPECT_EQ(listener->objects[0], DHEventObject(error));
  }
  EXPECT_TRUE(scripts().empty());
}

// 10004 has tests of its own because its outcome depends on whether a fresh connect came before
// it. The codes 12345 and -1 stand for unknown events: they write no line and report nothing, yet
// still clear isDigitalHumanLoaded and leave the other flags as they were. 10006 also writes no
// line, but it clears isRtcLogin.
INSTANTIATE_TEST_SUITE_P(
    AllButOpen, SessionEventTest,
    ::testing::Values(EventCase{10000, "DH_LIB_OPENING", {}, false, true, true},
                      EventCase{10001, "DH_LIB_WS_OPEN", {}, true, false, true},
                      EventCase{10002, "DH_LIB_WS_SUCCESS", {"20007"}, true, false, true},
                      EventCase{10003, "DH_LIB_RTC_INIT", {}, true, false, true},
                      EventCase{10005,
                                "DH_LIB_ERROR",
                                {"20002:Error Domain=NSURLErrorDomain Code=15001 \"lost\""},
                                true,
                                false,
                                true},
                      EventCase{10006, "", {}, true, false, false},
                      EventCase{10007, "DH_LIB_CLOSING", {}, true, false, true},
                      EventCase{10008, "DH_LIB_CLOSED", {}, true, false, true},
                      EventCase{12345, "", {}, true, false, true},
                      EventCase{-1, "", {}, true, false, true}));

TEST_F(CloudViewTest, BringUpSequenceReachesListenerAndWidgetInOrder) {
  attach();
  // The page announces that it has loaded before the events start, and the scripts evaluated up to
  // then are cleared, so the two scripts expected below come from the five events alone.
  widget(R"({"type":"onload"})");
  page()->clearEvaluatedScripts();
  // The session's own 10000 at login already put the view into loading; start from scratch.
  view->private_onLoading(false);
  listener->clear();
  testsupport::LogCapture logs;
  for (int32_t code : {10000, 10001, 10002, 10003, 10004}) event(code);
  // Traced by code: 10000 turns loading on and gives 20005:true, 10002 gives 20007, and 10004 ends
  // loading with 20005:false before it reports 20000:true. 10001 and 10003 add only log lines.
  EXPECT_EQ(listener->events(),
            (std::vector<std::string>{"20005:true", "20007", "20005:false", "20000:true"}));
  EXPECT_EQ(eventLines(logs),
            (std::vector<std::string>{"DH_LIB_OPENING", "DH_LIB_WS_OPEN", "DH_LIB_WS_SUCCESS",
                                      "DH_LIB_RTC_INIT", "DH_LIB_OPEN"}));
  auto s = scripts();
  ASSERT_EQ(s.size(), 2u);
  // Only the start and the end of this script are fixed; the message text between them is left
  // open.
  EXPECT_EQ(s[0].rfind(R"(handleCommandReceived({"message":")", 0), 0u) << s[0];
  EXPECT_NE(s[0].find(R"("type":"ONINIT"})"), std::string::npos);
  EXPECT_EQ(s[1], R"(handleCommandReceived({"message":{"successed":true},"type":"RTC_STATUS"}))");
  // Free talking: the microphone opens with the digital human.
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-RTC-mute: 0"));
  EXPECT_TRUE(view->isDigitalHumanLoaded);
  EXPECT_TRUE(view->isRtcLogin);
  // 10000 sets isWsConnect to false and isReconnected to true, as the event table shows, so these
  // two values prove that a later event of the sequence turned both back.
  EXPECT_TRUE(view->isWsConnect);
  EXPECT_FALSE(view->isReconnected);
  EXPECT_FALSE(view->isLoading);
}

// The first open uses up the fresh connect made by 10000. The second open has none, so it sends
// neither 20000 nor the ONINIT script again, and isDigitalHumanLoaded stays false after 10006 has
// cleared it. The widget is still told of the RTC login, and the loading state goes on and off
// once.
TEST_F(CloudViewTest, OpenWithoutFreshConnectOnlyEndsLoadingAndReportsRtc) {
  attach();
  widget(R"({"type":"onload"})");
  event(tavelin::DH_LIB_OPENING);
  event(tavelin::DH_LIB_OPEN);
  page()->clearEvaluatedScripts();
  listener->clear();
  // An RTC recovery: the room is left and joined again without a new connect.
  event(tavelin::DH_LIB_RTC_CLOSE);
  EXPECT_FALSE(view->isRtcLogin);
  event(tavelin::DH_LIB_OPEN);
  EXPECT_EQ(listener->events(), (std::vector<std::string>{"20005:true", "20005:false"}));
  EXPECT_EQ(scripts(),
            (std::vector<std::string>{
                R"(handleCommandReceived({"message":{"successed":true},"type":"RTC_STATUS"}))"}));
  EXPECT_FALSE(view->isDigitalHumanLoaded);
  EXPECT_TRUE(view->isRtcLogin);
}

TEST_F(CloudViewTest, PressToTalkLeavesTheMicrophoneAlone) {
  settings->pressPickAudioEnabled = true;
  attach();
  testsupport::LogCapture logs;
  event(tavelin::DH_LIB_OPENING);
  event(tavelin::DH_LIB_OPEN);
  // The search is for part of a line, so a mute line with any value would fail here, not just the
  // "mute: 0" that free talking writes.
  EXPECT_FALSE(logs.contains("RTC-mute"));
  EXPECT_TRUE(view->isRtcLogin);
}

TEST_F(CloudViewTest, ErrorWhileOpenReportsLoadingThenTheSameError) {
  settings->showWidget = false;
  attach();
  event(tavelin::DH_LIB_OPENING);
  event(tavelin::DH_LIB_OPEN);
  listener->clear();
  const tavelin::DHError error{tavelin::DHError::kRtcDomain, 15003, "rtc"};
  event(tavelin::DH_LIB_ERROR, error);
  // The open had ended loading, so the error first turns it on again, which gives the extra
  // 20005:true at index 0. The recorded objects run parallel to the events, hence index 1 for the
  // error.
  ASSERT_EQ(listener->events().size(), 2u);
  EXPECT_EQ(listener->events()[0], "20005:true");
  EXPECT_EQ(listener->objects[1], DHEventObject(error));
}

TEST_F(CloudViewTest, RealSessionBringUpThroughTheFakeRoom) {
  settings->showWidget = false;
  attach();
  listener->clear();
  answerConnect();
  showVideo();
  // 10001 and 10002 keep the loading state set at login; 10003 too.
  EXPECT_EQ(listener->events(), (std::vector<std::string>{"20007", "20005:false", "20000:true"}));
  EXPECT_TRUE(view->isRtcLogin);
  ASSERT_TRUE(fakeRoom->lastRoom());
  // Seen from the room's side, this is the same microphone opening that the bring-up test reads
  // from the log.
  EXPECT_TRUE(fakeRoom->lastRoom()->has("muteMicphone(false)"));
}

// Events raised on another thread wait for the main loop and are handled there, in the order
// they arrived, also when a main-thread event follows before the loop has run.
TEST_F(CloudViewTest, EventsFromAnotherThreadAreHandledOnTheMainLoopInOrder) {
  settings->showWidget = false;
  attach();
  view->private_onLoading(false);
  listener->clear();
  // The thread calls the view directly, and joining it before the next step makes the order
  // certain: all four events are waiting when the main thread raises 10004. Nothing has reached
  // the listener by then because the loop has not run.
  std::thread rtc([this] {
    for (int32_t code : {10000, 10001, 10002, 10003}) view->onDigitalHumanEventUpdate(code, {});
  });
  rtc.join();
  EXPECT_TRUE(listener->events().empty());
  // Arrives on the main thread after the four: handled after them.
  event(tavelin::DH_LIB_OPEN);
  // 10004 must first empty the queue. Handled ahead of the four it would find no fresh connect,
  // and 10000 would then leave the view loading.
  EXPECT_EQ(listener->events(),
            (std::vector<std::string>{"20005:true", "20007", "20005:false", "20000:true"}));
  // Posted drains find nothing left.
  loop->runUntilIdle();
  EXPECT_EQ(listener->events().size(), 4u);

  listener->clear();
  std::thread later([this] {
    view->onDigitalHumanEventUpdate(tavelin::DH_LIB_RTC_CLOSE, {});
    view->onDigitalHumanEventUpdate(tavelin::DH_LIB_OPEN, {});
  });
  later.join();
  // Still true although 10006 has been raised: the flags, like the listener, change only when the
  // main loop handles the event.
  EXPECT_TRUE(view->isRtcLogin);
  ASSERT_TRUE(loop->runUntil([&] { return listener->events().size() >= 2; }, seconds(10)));
  EXPECT_EQ(listener->events(), (std::vector<std::string>{"20005:true", "20005:false"}));
  EXPECT_TRUE(view->isRtcLogin);
}

TEST_F(CloudViewTest, RoomJoinedOnTheRtcThreadReachesTheViewOnTheMainLoop) {
  settings->showWidget = false;
  attach();
  answerConnect();
  listener->clear();
  // The video size raised on the room's thread is what completes the login. 20007 is not in the
  // expected list because it belongs to the answered connect, whose events were cleared just
  // before.
  testsupport::FakeKorvuRoom::onRoomThread(
      [this] { fakeRoom->lastRoom()->raiseVideoSize(720, 1280); });
  ASSERT_TRUE(loop->runUntil([&] { return view->isRtcLogin; }, seconds(10)));
  EXPECT_EQ(listener->events(), (std::vector<std::string>{"20005:false", "20000:true"}));
}

// ------------------------------------------------------------------------- service messages

TEST_F(CloudViewTest, EveryServiceMessageGoesToThePageThenTheListener) {
  // The four texts cover the ways a message can enter the script: valid JSON, whether object or
  // array, is inserted as it stands, and text that does not parse becomes a quoted string. The
  // DOWN_CLIENT message shows that a message with an action of its own is passed on like the rest.
  attach();
  const std::vector<std::string> messages = {
      R"({"action":"TEXT_QUERY","body":"answer","requestId":"r1"})",
      "not json at all",
      R"({"action":"DOWN_CLIENT","body":"{\"command\":{\"type\":\"other\"}}"})",
      R"([1,2])",
  };
  for (const auto& m : messages) view->onMessage(tavelin::DHMessage(m));
  std::vector<std::string> expectedCalls;
  for (const auto& m : messages) expectedCalls.push_back("onMessage(" + m + ")");
  EXPECT_EQ(listener->calls(), expectedCalls);
  EXPECT_EQ(
      scripts(),
      (std::vector<std::string>{
          R"(handleMessageReceived({"action":"TEXT_QUERY","body":"answer","requestId":"r1"}))",
          R"(handleMessageReceived("not json at all"))",
          R"(handleMessageReceived({"action":"DOWN_CLIENT","body":"{\"command\":{\"type\":\"other\"}}"}))",
          R"(handleMessageReceived([1,2]))"}));
  // A binary frame goes on too, as its bytes: the page gets them as a string.
  view->onMessage(tavelin::DHMessage(tavelin::DHBytes{'b', 0, 'y'}));
  ASSERT_EQ(listener->calls().size(), messages.size() + 1);
  EXPECT_EQ(listener->calls().back(), "onMessage(" + std::string("b\0y", 3) + ")");
  EXPECT_EQ(scripts().back(), R"(handleMessageReceived("b\u0000y"))");
}

struct DownClientCase {
  // Becomes the suffix of the test's name, so it must be unique in the list and made of letters
  // and digits.
  const char* name;
  std::string message;
  bool recognises;
};

class DownClientTest : public CloudViewTest,
                       public ::testing::WithParamInterface<DownClientCase> {};

TEST_P(DownClientTest, OnlyAFaceRecognitionCommandStartsRecognition) {
  attach();
  testsupport::LogCapture logs;
  view->onMessage(tavelin::DHMessage(GetParam().message));
  // usingVideo is off: a started recognition writes its no-camera line.
  EXPECT_EQ(logs.has("KORVU-DH-ERROR-CLOUD-FACE_RECOGNITION识别：未开启摄像头无法进行校验"),
            GetParam().recognises);
  // Holds for every row: a message that starts recognition is still handed to the listener and the
  // page, once each.
  EXPECT_EQ(listener->calls(), (std::vector<std::string>{"onMessage(" + GetParam().message + ")"}));
  EXPECT_EQ(scripts().size(), 1u);
}

// The command sits in a body that is itself JSON text, so it has to be parsed a second time. The
// rows break one condition each: another type, a type outside "command", a body that does not
// parse, a body that is an object instead of text, and another action.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DownClientTest,
    ::testing::Values(
        DownClientCase{
            "Face",
            R"({"action":"DOWN_CLIENT","body":"{\"command\":{\"type\":\"faceRecognition\"}}"})",
            true},
        DownClientCase{"OtherType",
                       R"({"action":"DOWN_CLIENT","body":"{\"command\":{\"type\":\"gesture\"}}"})",
                       false},
        DownClientCase{"NoCommand",
                       R"({"action":"DOWN_CLIENT","body":"{\"type\":\"faceRecognition\"}"})",
                       false},
        DownClientCase{"BodyNotJson", R"({"action":"DOWN_CLIENT","body":"faceRecognition"})",
                       false},
        DownClientCase{"BodyNotText",
                       R"({"action":"DOWN_CLIENT","body":{"command":{"type":"faceRecognition"}}})",
                       false},
        DownClientCase{
            "OtherAction",
            R"({"action":"UP_CLIENT","body":"{\"command\":{\"type\":\"faceRecognition\"}}"})",
            false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CloudViewTest, DownClientFaceRecognitionSendsTheCameraImage) {
  settings->usingVideo = true;
  attach();
  openSocket();
  event(tavelin::DH_LIB_OPENING);
  event(tavelin::DH_LIB_OPEN);
  // Four by four pixels at 4 bytes each make 64 bytes, with 16 to a row. The vector is a temporary
  // that is gone after this statement, which is fine only because copyPixels takes a copy.
  auto frame = platform::Image::copyPixels(std::vector<uint8_t>(4 * 4 * 4, 0x80).data(), 4, 4, 16,
                                           platform::PixelFormat::BGRX8);
  ASSERT_TRUE(frame);
  // The frame has to arrive before the command, since recognition sends the camera image the view
  // already holds.
  view->onCameraRecord(*frame);
  view->onMessage(tavelin::DHMessage(std::string(
      R"({"action":"DOWN_CLIENT","body":"{\"command\":{\"type\":\"faceRecognition\"}}"})")));
  auto sent = sentEnvelopes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["action"], "FACE_RECOGNITION");
}

TEST_F(CloudViewTest, QueueWaitingTellsTheHostThenRepliesOnceASecondLater) {
  attach();
  openSocket();
  listener->clear();
  view->onMessage(tavelin::DHMessage(
      std::string(R"({"action":"QUEUE_WAITING","body":{"position":3,"total":9}})")));
  // The page and the listener's onMessage have the text at once; the event is posted.
  EXPECT_EQ(scripts().size(), 1u);
  EXPECT_EQ(listener->calls().size(), 1u);
  EXPECT_TRUE(listener->events().empty());
  // Runs what is already posted without moving the clock, so the event arrives while the reply
  // still waits for its full second: nothing at 999 ms, one reply at 1000 ms.
  loop->runUntilIdle();
  ASSERT_EQ(listener->events(), (std::vector<std::string>{R"(20006:{"position":3,"total":9})"}));
  EXPECT_EQ(listener->objects[0], DHEventObject(Json{{"position", 3}, {"total", 9}}));
  EXPECT_TRUE(sentEnvelopes().empty());
  loop->advance(milliseconds(999));
  EXPECT_TRUE(sentEnvelopes().empty());
  loop->advance(milliseconds(1));
  auto sent = sentEnvelopes();
  ASSERT_EQ(sent.size(), 1u);
  // Exactly action, body and requestId; the position and total from the notice are not echoed, and
  // the body goes back empty.
  EXPECT_EQ(sent[0].size(), 3u);
  EXPECT_EQ(sent[0]["action"], "QUEUE_WAITING");
  EXPECT_EQ(sent[0]["body"], "");
  EXPECT_TRUE(
      std::regex_match(sent[0]["requestId"].get<std::string>(),
                       std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  // The reply is a single shot: ten more seconds bring neither a second reply nor a second event.
  loop->advance(seconds(10));
  EXPECT_EQ(sentEnvelopes().size(), 1u);
  EXPECT_EQ(listener->events().size(), 1u);
}

TEST_F(CloudViewTest, EachQueueNoticeGetsItsOwnReplyAndNoneAfterTheViewIsGone) {
  attach();
  openSocket();
  listener->clear();
  const std::string notice = R"({"action":"QUEUE_WAITING","body":"wait"})";
  // The notices come at 0 and 500 ms, so their replies are due at 1000 and 1500 ms. That gives one
  // reply at the first check and two at the second; a timer shared or restarted by the second
  // notice would fail one of them.
  view->onMessage(tavelin::DHMessage(notice));
  loop->advance(milliseconds(500));
  view->onMessage(tavelin::DHMessage(notice));
  loop->advance(milliseconds(500));
  EXPECT_EQ(sentEnvelopes().size(), 1u);
  loop->advance(milliseconds(500));
  EXPECT_EQ(sentEnvelopes().size(), 2u);
  EXPECT_EQ(listener->events(), (std::vector<std::string>{"20006:wait", "20006:wait"}));
  EXPECT_NE(sentEnvelopes()[0]["requestId"], sentEnvelopes()[1]["requestId"]);

  // A notice without a body reports an absent object; a view that is gone sends no reply.
  listener->clear();
  view->onMessage(tavelin::DHMessage(std::string(R"({"action":"QUEUE_WAITING"})")));
  loop->runUntilIdle();
  EXPECT_EQ(listener->events(), (std::vector<std::string>{"20006"}));
  // The socket is held here so that its texts can still be read once the view is gone. The count
  // taken before includes the two earlier replies, so only a change in it matters.
  auto socket = sockets.last();
  const size_t before = socket->sentTexts().size();
  // Destroying the view cancels the reply still pending from the last notice. Merely releasing it
  // does not, as the next test shows.
  view->destroy();
  view.reset();
  loop->advance(seconds(2));
  EXPECT_EQ(socket->sentTexts().size(), before);
}

TEST_F(CloudViewTest, QueueReplyIsSentOnceAlsoWhenTheViewIsReleasedWithinTheSecond) {
  attach();
  openSocket();
  auto socket = sockets.last();
  view->onMessage(tavelin::DHMessage(std::string(R"({"action":"QUEUE_WAITING","body":"w"})")));
  loop->runUntilIdle();
  // Counts by action, because the socket may carry other texts as well; each comparison adds 0 or
  // 1.
  auto replies = [&] {
    size_t n = 0;
    for (const auto& text : socket->sentTexts()) {
      n += Json::parse(text, nullptr, false).value("action", "") == "QUEUE_WAITING";
    }
    return n;
  };
  // The host app lets go of the view and its window without removing it first.
  std::weak_ptr<OmbrelView> gone = view;
  view.reset();
  window.reset();
  loop->advance(milliseconds(999));
  EXPECT_EQ(replies(), 0u);
  loop->advance(milliseconds(1));
  EXPECT_EQ(replies(), 1u);
  loop->advance(seconds(5));
  EXPECT_EQ(replies(), 1u);
  EXPECT_TRUE(gone.expired());
}

// ------------------------------------------------------------------------- status and media

TEST_F(CloudViewTest, StatusCallbacksReachTheListenerWhenImplemented) {
  attach();
  testsupport::LogCapture logs;
  view->onNetworkStatus(42);
  view->onPeerConnectStateUpdate(3);
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-CLOUD-onPeerConnectStateUpdate: 3"));
  EXPECT_EQ(listener->calls(),
            (std::vector<std::string>{"onNetworkStatus(42)", "onMeidaStatus(3)"}));
  // With this listener the call yields no replacement parameters, just a null result.
  EXPECT_EQ(view->formatRtcParams(R"({"roomName":"r"})"), nullptr);

  // A listener with only the required callback, and none at all: nothing is attempted.
  struct Minimal : ombrel::OmbrelDelegate {
    void onOmbrelEventUpdate(int32_t, const DHEventObject&) override {}
  };
  auto minimal = std::make_shared<Minimal>();
  // From here on the first listener is out of play, so its call count must stay at the two status
  // calls made above.
  view->delegate = minimal;
  view->onNetworkStatus(1);
  view->onPeerConnectStateUpdate(1);
  view->onMessage(tavelin::DHMessage(std::string("x")));
  view->delegate.reset();
  view->onNetworkStatus(1);
  view->onMessage(tavelin::DHMessage(std::string("x")));
  event(tavelin::DH_LIB_ERROR, tavelin::DHError{});
  EXPECT_EQ(listener->calls().size(), 2u);
}

TEST_F(CloudViewTest, CameraImagesAreKeptAndPassedOnWhereTheyArrive) {
  attach();
  EXPECT_FALSE(view->lastFaceImage());
  // The two images differ in width, 8 and 6, so the listener's calls and the kept image can be
  // told apart. Rows take 4 bytes per pixel: 32 and 24.
  auto a = platform::Image::copyPixels(std::vector<uint8_t>(8 * 2 * 4, 1).data(), 8, 2, 32,
                                       platform::PixelFormat::BGRA8);
  auto b = platform::Image::copyPixels(std::vector<uint8_t>(6 * 2 * 4, 2).data(), 6, 2, 24,
                                       platform::PixelFormat::BGRA8);
  std::thread camera([&] {
    view->onCameraRecord(*a);
    view->onCameraRecord(*b);
  });
  camera.join();
  ASSERT_TRUE(view->lastFaceImage());
  EXPECT_EQ(view->lastFaceImage()->width(), 6);
  EXPECT_EQ(view->lastFaceImage()->buffer(), b->buffer());  // kept, not copied
  // The loop has not run since the camera thread ended, so both calls were made on that thread
  // itself. A listener must be ready for that, unlike with session events, which wait for the main
  // loop.
  EXPECT_EQ(listener->calls(),
            (std::vector<std::string>{"onCameraRecord(8)", "onCameraRecord(6)"}));
}

TEST_F(CloudViewTest, RecordedAudioGoesOutAsBinaryFramesFromTheMainLoopInOrder) {
  attach();
  openSocket();
  testsupport::FakeKorvuRoom::onRoomThread([this] {
    // Both arrays end with this lambda, before the loop sends anything, so the view has to keep
    // its own copy of the bytes.
    const uint8_t one[] = {1, 2, 3};
    const uint8_t two[] = {4, 5};
    view->onAudioRecord(one, 16000, 1, 16, 0);
    view->onAudioRecord(two, 16000, 1, 16, 0);
  });
  // Nothing leaves the audio thread itself.
  EXPECT_TRUE(sentBinaries().empty());
  loop->runUntilIdle();
  EXPECT_EQ(sentBinaries(), (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4, 5}}));
  // On the main thread it is sent at once.
  const uint8_t three[] = {6};
  view->onAudioRecord(three, 16000, 1, 16, 0);
  EXPECT_EQ(sentBinaries().size(), 3u);
}

TEST_F(CloudViewTest, AudioIsNeverSentWhenPulledFromRtc) {
  settings->pullAudioFromRtc = true;
  attach();
  openSocket();
  // The setting works in two places: the room is not asked to export recorded audio, and audio
  // that arrives all the same is dropped, whether it comes on the room's thread or on the main
  // thread.
  EXPECT_FALSE(view->digitalHumanView->rtcSetting->isExportAudioRecord);
  const uint8_t data[] = {1, 2, 3};
  testsupport::FakeKorvuRoom::onRoomThread([&] { view->onAudioRecord(data, 16000, 1, 16, 0); });
  view->onAudioRecord(data, 16000, 1, 16, 0);
  loop->runUntilIdle();
  EXPECT_TRUE(sentBinaries().empty());
}

}  // namespace
}  // namespace cloudtest
