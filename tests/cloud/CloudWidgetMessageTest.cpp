// The widget page's messages: every type of the message table with exactly what it causes,
// the boolean and text conversions of "content", readiness with onload and unload, reboot
// with new credentials, and values the view cannot use.
#include "tests/cloud/CloudViewFixture.h"

namespace cloudtest {
namespace {

// Posts widget messages to an attached view and compares the channels through which it can react:
// cloud events, listener callbacks, page scripts, socket frames and log lines. The table suite
// runs one row per message type or malformed message. Two further groups use "mute" and "error" as
// probes for how "content" turns into a boolean or a text. The remaining tests send sequences,
// because isWidgetLoaded, the settings object shared with the host and the joined room carry state
// from one message to the next. This constant is the whole error line, matched exactly.
constexpr const char* kUnavailable = "KORVU-DH-ERROR-CLOUD-receive message type is unavailable";

// One posted message and everything it is allowed to cause; whatever is not listed must not
// happen.
struct WidgetCase {
  // Becomes the last part of the generated test name, so it must be unique within the table and
  // hold only letters, digits and underscores.
  const char* name;
  // The raw text as the page posts it; it need not be valid JSON.
  std::string message;
  // An empty list still asserts that there are none. For example, "pause" without content converts
  // to false, so the view resumes and reports 20001, whereas "pause" with "1" reports no event.
  std::vector<std::string> events = {};     // cloud events, as the recorder writes them
  std::vector<std::string> calls = {};      // optional listener callbacks
  // Checked in one direction only: each must be found, but further log lines do not fail the row.
  std::vector<std::string> fragments = {};  // each appears in some log line
  std::vector<std::string> scripts = {};    // evaluated in the page
  // Text content is sent as it is, without its JSON quotes, and other values as compact JSON: null
  // becomes the four letters null, and true becomes true.
  std::vector<std::string> sent = {};       // text frames to the service
  // Compared both ways, so a row that leaves it false also asserts that the error line is absent.
  bool unavailable = false;                 // the error line is written
};

// The framework builds a new fixture for each row, so no view, socket or setting carries over
// between rows.
class WidgetMessageTest : public CloudViewTest, public ::testing::WithParamInterface<WidgetCase> {};

TEST_P(WidgetMessageTest, ActsAsTheTableSaysAndNothingMore) {
  const WidgetCase& c = GetParam();
  attach();
  openSocket();
  view->isWidgetLoaded = true;  // so that "unload" has something to undo
  // Opening the socket has already sent the connect message; without this clear it would show up
  // in every row's frames.
  sockets.last()->clearSent();
  listener->clear();
  testsupport::LogCapture logs;
  widget(c.message);
  EXPECT_EQ(listener->events(), c.events);
  EXPECT_EQ(listener->calls(), c.calls);
  EXPECT_EQ(scripts(), c.scripts);
  EXPECT_EQ(sockets.last()->sentTexts(), c.sent);
  for (const auto& f : c.fragments) EXPECT_TRUE(logs.contains(f)) << f;
  EXPECT_EQ(logs.has(kUnavailable), c.unavailable);
  // The incoming text is logged word for word in every row, even when it cannot be parsed.
  // "reboot" is not in the table because its log line must leave the content out.
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-CLOUD-receive message from widget: " + c.message));
}

// In the order of the message table.
INSTANTIATE_TEST_SUITE_P(
    Table, WidgetMessageTest,
    ::testing::Values(
        WidgetCase{.name = "Message",
                   .message = R"({"type":"message","content":"{\"action\":\"TEXT_RENDER\"}"})",
                   .sent = {R"({"action":"TEXT_RENDER"})"}},
        WidgetCase{.name = "MessageNull",
                   .message = R"({"type":"message","content":null})",
                   .sent = {"null"}},
        WidgetCase{.name = "MessageObject",
                   .message = R"({"type":"message","content":{"action":"X","n":true}})",
                   .sent = {R"({"action":"X","n":true})"}},
        WidgetCase{.name = "MessageBoolean",
                   .message = R"({"type":"message","content":true})",
                   .sent = {"true"}},
        WidgetCase{.name = "Link",
                   .message = R"({"type":"link","content":"https://example.test/a"})",
                   .events = {"20003:https://example.test/a"}},
        WidgetCase{.name = "Mute",
                   .message = R"({"type":"mute","content":true})",
                   .fragments = {"KORVU-DH-LOG-RTC-mute: 1"}},
        WidgetCase{.name = "Unmute",
                   .message = R"({"type":"mute","content":false})",
                   .fragments = {"KORVU-DH-LOG-RTC-mute: 0"}},
        WidgetCase{.name = "DigitalHumanMute",
                   .message = R"({"type":"digitalHumanMute","content":true})",
                   .fragments = {"KORVU-DH-LOG-RTC-subscribeAudio: 0"}},
        WidgetCase{.name = "PauseText",
                   .message = R"({"type":"pause","content":"1"})",
                   .fragments = {"KORVU-DH-LOG-CLOUD-pause", "KORVU-DH-LOG-RTC-pause: 1"}},
        WidgetCase{.name = "PauseWithoutContentResumes",
                   .message = R"({"type":"pause"})",
                   .events = {"20001"},
                   .fragments = {"KORVU-DH-LOG-CLOUD-resume", "KORVU-DH-LOG-RTC-pause: 0"}},
        WidgetCase{
            .name = "SubscribeStreaming",
            .message =
                R"({"type":"subscribeStreaming","content":"{\"state\":\"yes\",\"message\":\"1024\"}"})",
            .fragments = {"KORVU-DH-LOG-RTC-subscribeStream: 1 by userId: 1024,"}},
        WidgetCase{.name = "SubscribeStreamingUnparsable",
                   .message = R"({"type":"subscribeStreaming","content":"state"})",
                   // subscribeStreaming(false, null): the RTC view has no feed to fall back on.
                   .fragments = {"KORVU-DH-ERROR-RTC-subscribeStream error by without userId"}},
        WidgetCase{.name = "PublishAudio",
                   .message = R"({"type":"publishAudioStreaming","content":1})",
                   .fragments = {"KORVU-DH-LOG-RTC-publishAudioStreaming: 1"}},
        WidgetCase{.name = "PublishVideo",
                   .message = R"({"type":"publishVideoStreaming","content":"t"})",
                   .fragments = {"KORVU-DH-LOG-RTC-publishVideoStreaming: 1"}},
        WidgetCase{.name = "Exit", .message = R"({"type":"exit"})", .events = {"20004"}},
        WidgetCase{.name = "Error",
                   .message = R"({"type":"error","content":404})",
                   .events = {R"(20002:Error Domain=NSURLErrorDomain Code=25000 "404")"}},
        WidgetCase{.name = "ErrorWithoutContent",
                   .message = R"({"type":"error"})",
                   .events = {R"(20002:Error Domain=NSURLErrorDomain Code=25000 "")"}},
        WidgetCase{.name = "Unload", .message = R"({"type":"unload"})", .events = {"20000:false"}},
        WidgetCase{.name = "OnloadWhileLoaded", .message = R"({"type":"onload"})"},
        WidgetCase{
            .name = "FaceRecognition",
            .message = R"({"type":"faceRecognition"})",
            .fragments = {"KORVU-DH-ERROR-CLOUD-FACE_RECOGNITION识别：未开启摄像头无法进行校验"}},
        WidgetCase{
            .name = "CameraRecognition",
            .message = R"({"type":"cameraRecognition"})",
            .fragments = {"KORVU-DH-ERROR-CLOUD-CAMERA_CAPTURE识别：未开启摄像头无法进行校验"}},
        WidgetCase{.name = "OnCommand",
                   .message = R"({"type":"onCommand","content":{"k":[1,"two"]}})",
                   .calls = {R"(onCommand({"k":[1,"two"]}))"}},
        WidgetCase{.name = "ResetAudioDevice",
                   .message = R"({"type":"resetAudioDevice"})",
                   .fragments = {"KORVU-DH-LOG-CLOUD-resetAudioDeviceConfigure"}},
        WidgetCase{.name = "UnknownType",
                   .message = R"({"type":"Mute","content":true})",
                   .unavailable = true},
        WidgetCase{.name = "NoType", .message = R"({"content":true})", .unavailable = true},
        WidgetCase{.name = "TypeNotText", .message = R"({"type":7})", .unavailable = true},
        WidgetCase{.name = "NotJson", .message = "mute", .unavailable = true},
        WidgetCase{.name = "JsonArray", .message = R"([{"type":"exit"}])", .unavailable = true},
        WidgetCase{.name = "JsonNumber", .message = "42", .unavailable = true},
        WidgetCase{.name = "JsonString", .message = R"("exit")", .unavailable = true}),
    [](const auto& info) { return std::string(info.param.name); });

// "content" as a boolean, through "mute".
struct BoolCase {
  // Raw JSON, so a text value brings its own quotes: "0" in quotes is a text, a bare 0 is a
  // number, and a quoted empty text differs from no content at all.
  std::string content;  // JSON of the content; empty: no content key
  bool value;
};

class ContentAsBoolTest : public CloudViewTest, public ::testing::WithParamInterface<BoolCase> {};

// "mute" serves as the probe because its log line ends in the converted value, 1 or 0.
TEST_P(ContentAsBoolTest, MuteTakesTheConvertedValue) {
  attach();
  testsupport::LogCapture logs;
  // A content of 0.25 gives {"type":"mute","content":0.25}; an empty one leaves the key out.
  const std::string text =
      GetParam().content.empty()
          ? std::string(R"({"type":"mute"})")
          : std::string(R"({"type":"mute","content":)") + GetParam().content + "}";
  widget(text);
  EXPECT_TRUE(logs.has(GetParam().value ? "KORVU-DH-LOG-RTC-mute: 1" : "KORVU-DH-LOG-RTC-mute: 0"))
      << text;
}

// Numbers are true unless zero, so 0.25 and -3 are true, and so is 18446744073709551615, which
// does not fit a signed 64-bit integer. In text, leading white space, one sign and leading zeros
// are skipped, then a digit from 1 to 9 or one of Y, y, T, t means true. Thus "  +007" reaches the
// 7 and is true, while "0.5" stops at the point, "0x1" at the x and "+-1" at the second sign, all
// false. Null, arrays, objects and missing content are false.
INSTANTIATE_TEST_SUITE_P(
    Conversions, ContentAsBoolTest,
    ::testing::Values(
        BoolCase{"true", true}, BoolCase{"false", false}, BoolCase{"1", true}, BoolCase{"0", false},
        BoolCase{"-3", true}, BoolCase{"0.0", false}, BoolCase{"0.25", true},
        BoolCase{"18446744073709551615", true}, BoolCase{R"("1")", true}, BoolCase{R"("0")", false},
        BoolCase{R"("  +007")", true}, BoolCase{R"("-0")", false}, BoolCase{R"("000")", false},
        BoolCase{R"("Yes")", true}, BoolCase{R"("y")", true}, BoolCase{R"("True")", true},
        BoolCase{R"("t")", true}, BoolCase{R"(" \t\nYES")", true}, BoolCase{R"("no")", false},
        BoolCase{R"("false")", false}, BoolCase{R"("")", false}, BoolCase{R"("abc")", false},
        BoolCase{R"("0x1")", false}, BoolCase{R"("+-1")", false}, BoolCase{R"("0.5")", false},
        BoolCase{"null", false}, BoolCase{"", false}, BoolCase{"[1]", false},
        BoolCase{R"({"a":1})", false}));

// "content" as text, through "error".
TEST_F(CloudViewTest, ErrorContentBecomesTheDescriptionText) {
  attach();
  // Pairs of raw JSON content and expected description. The conversion differs from that of
  // "message": here true becomes 1 and null becomes empty, while "message" sends true and null as
  // words.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("not found")", "not found"},
      {"404", "404"},
      {"-7", "-7"},
      {"1.5", "1.5"},
      {"true", "1"},
      {"false", "0"},
      {"null", ""},
      {"", ""},
  };
  for (const auto& [content, description] : cases) {
    // Emptied for each pair, so that exactly one object is expected below and index 0 belongs to
    // this message.
    listener->clear();
    widget(content.empty() ? std::string(R"({"type":"error"})")
                           : std::string(R"({"type":"error","content":)") + content + "}");
    ASSERT_EQ(listener->objects.size(), 1u) << content;
    // Domain and code are the same for every content; only the description varies.
    EXPECT_EQ(listener->objects[0], DHEventObject(tavelin::DHError{
                                        tavelin::DHError::kURLErrorDomain, 25000, description}))
        << content;
  }
}

TEST_F(CloudViewTest, AValueThatIsNotTextOnlyWritesTheErrorLine) {
  attach();
  listener->clear();
  // The first value is an object that would mean exit if it came as text. The handler takes only
  // text, so it must not end anything.
  for (const Json& value :
       {Json{{"type", "exit"}}, Json(5), Json(nullptr), Json::array({"exit"}), Json(true)}) {
    testsupport::LogCapture logs;
    view->handleReceiveMessage(value);
    // Comparing all lines shows that even the usual line echoing the received message is not
    // written for such values.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{kUnavailable})) << value.dump();
  }
  EXPECT_TRUE(listener->events().empty());
  EXPECT_TRUE(scripts().empty());
}

TEST_F(CloudViewTest, OnloadOnceThenAgainAfterUnload) {
  attach();
  openSocket();
  // The socket counts as connected from here, so WS_STATUS says true. The session itself never
  // reports open in this test, which is why each readiness event is false.
  event(tavelin::DH_LIB_WS_SUCCESS);
  listener->clear();
  const std::string wsStatus =
      R"(handleCommandReceived({"message":{"connected":true},"type":"WS_STATUS"}))";
  widget(R"({"type":"onload"})");
  widget(R"({"type":"onload"})");
  // Two onloads give one event and one script: the second finds isWidgetLoaded already set and is
  // ignored.
  EXPECT_EQ(listener->events(), (std::vector<std::string>{"20000:false"}));
  EXPECT_EQ(scripts(), (std::vector<std::string>{wsStatus}));
  widget(R"({"type":"unload"})");
  EXPECT_FALSE(view->isWidgetLoaded);
  widget(R"({"type":"onload"})");
  EXPECT_TRUE(view->isWidgetLoaded);
  // One event each for the first onload, the unload and the onload after it.
  EXPECT_EQ(listener->events(),
            (std::vector<std::string>{"20000:false", "20000:false", "20000:false"}));
  // The unload itself sends nothing to the page; the second script comes from the onload that
  // follows.
  EXPECT_EQ(scripts(), (std::vector<std::string>{wsStatus, wsStatus}));
}

TEST_F(CloudViewTest, RebootRestartsTheSessionWithNewCredentials) {
  settings->appId = "old-app";
  settings->appKey = "old-key";
  settings->token = "tok";
  settings->projectId = "proj";
  attach();
  openSocket();
  testsupport::LogCapture logs;
  // The content is JSON text inside the JSON message, so it is parsed a second time to reach appId
  // and appKey.
  widget(R"({"type":"reboot","content":"{\"appId\":\"new-app\",\"appKey\":\"new-key\"}"})");
  // The host app's own settings object shows the new values.
  EXPECT_EQ(settings->appId, "new-app");
  EXPECT_EQ(settings->appKey, "new-key");
  // One socket from attaching and one from the restart.
  ASSERT_EQ(sockets.createdCount(), 2u);
  // The connect message must be rebuilt after the settings change, or the new session would log in
  // with the old credentials.
  EXPECT_EQ(view->digitalHumanView->connectMessage, view->private_getConnectMessage());
  openSocket();
  const Json connect = Json::parse(sockets.last()->sentTexts().front());
  const Json body = Json::parse(connect["body"].get<std::string>());
  EXPECT_EQ(body["appId"], "new-app");
  EXPECT_EQ(body["appKey"], "new-key");
  // Reboot replaces appId and appKey only; token and projectId keep the values set before
  // attaching.
  EXPECT_EQ(body["token"], "tok");
  EXPECT_EQ(body["projectId"], "proj");
  // Only the type is logged here, not the full text as for the table's messages, because the
  // content holds a key.
  EXPECT_TRUE(logs.has("KORVU-DH-LOG-CLOUD-receive message from widget: reboot"));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("new-key"), std::string::npos) << line;
    EXPECT_EQ(line.find("old-key"), std::string::npos) << line;
  }
}

TEST_F(CloudViewTest, RebootWithUnreadableContentClearsTheCredentialsAndRestarts) {
  settings->appId = "old-app";
  settings->appKey = "old-key";
  attach();
  widget(R"({"type":"reboot","content":"nope"})");
  // The content gives neither value, so both become null; the old credentials are not kept. The
  // restart still takes place, as the second socket shows.
  EXPECT_TRUE(settings->appId.is_null());
  EXPECT_TRUE(settings->appKey.is_null());
  EXPECT_EQ(sockets.createdCount(), 2u);
  // After destroy there is no session to restart; the settings still take the values.
  view->destroy();
  widget(R"({"type":"reboot","content":"{\"appId\":\"a\"}"})");
  EXPECT_EQ(settings->appId, "a");
  EXPECT_TRUE(settings->appKey.is_null());
  // Still two: the last reboot changed the settings but opened no socket.
  EXPECT_EQ(sockets.createdCount(), 2u);
}

TEST_F(CloudViewTest, ResetAudioDeviceReachesTheRoomOnceJoined) {
  attach();
  widget(R"({"type":"resetAudioDevice"})");  // no room object yet: nothing
  // The service's reply to the connect message is what leads to a room, so the same widget message
  // has a target from here on.
  answerConnect();
  ASSERT_TRUE(fakeRoom->lastRoom());
  widget(R"({"type":"resetAudioDevice"})");
  // Exactly one: the message posted before the room existed is dropped, not kept and replayed on
  // joining.
  EXPECT_EQ(fakeRoom->lastRoom()->count("resetAudioDeviceConfigure"), 1u);
}

}  // namespace
}  // namespace cloudtest
