// Messages the host app sends through the cloud view: the envelopes of text render, text
// query and sendMessage, commands to the page, media controls, and face and gesture
// recognition with the latest camera image.
#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "core/util/DHBase64.h"
#include "tests/cloud/CloudViewFixture.h"

namespace cloudtest {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// True for a JSON string that is entirely an upper-case 8-4-4-4-12 hex identifier. The type is
// tested first because get<string>() throws on a number or null; lower-case hex digits fail the
// match.
bool isFreshUuid(const Json& id) {
  static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  return id.is_string() && std::regex_match(id.get<string>(), uuid);
}

// A camera-like frame whose every pixel differs, so a decoded copy shows any mix-up.
platform::Image frame(int width, int height, uint8_t seed) {
  std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
  // The cast keeps the value modulo 256. With seed 1 the first pixel gets 1, 8, 15 and 22, before
  // its fourth byte is overwritten below.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + seed);
  // Bytes 3, 7, 11 and so on are the alpha channel of BGRA. Making them opaque leaves the colour
  // bytes as the only difference between two seeds.
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return *platform::Image::copyPixels(px.data(), width, height, static_cast<size_t>(width) * 4,
                                      platform::PixelFormat::BGRA8);
}

// The recognition body's image, decoded back from Base64 and PNG.
std::optional<platform::Image> imageOf(const Json& envelope,
                                       std::vector<uint8_t>* pngOut = nullptr) {
  // The envelope carries its body as JSON text inside a string, so it takes a second parse to
  // reach the fields.
  const Json body = Json::parse(envelope["body"].get<string>());
  EXPECT_EQ(body.size(), 2u);
  // The label is fixed text and does not describe the bytes, which are decoded as PNG below.
  EXPECT_EQ(body["format"], "jpeg");
  auto png = tavelin::DHBase64::decode(body["imageBase64"].get<string>());
  // An empty result means either bad Base64 or a PNG that does not decode, so callers assert on it
  // before dereferencing.
  if (!png) return std::nullopt;
  if (pngOut) *pngOut = *png;
  return platform::Image::decodePng(*png);
}

// Compares sizes, then bytes row by row through row(), so padding at the end of a row cannot
// influence the result.
bool samePixels(const platform::Image& a, const platform::Image& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  // Only the bytes per pixel have to agree, not the formats themselves; the channel bytes are then
  // compared in the order they are stored.
  const size_t bpp = platform::bytesPerPixel(a.format());
  if (bpp != platform::bytesPerPixel(b.format())) return false;
  for (int y = 0; y < a.height(); ++y)
    if (!std::equal(a.row(y), a.row(y) + a.width() * bpp, b.row(y))) return false;
  return true;
}

// Each test starts with an attached view and an open signalling socket. The CONNECT message sent
// on opening is left out by sentEnvelopes(), so a test counts from zero.
class CloudTextTest : public CloudViewTest {
 protected:
  void SetUp() override {
    CloudViewTest::SetUp();
    attach();
    openSocket();
  }
};

// One call on the view and the envelope it has to produce. Without a requestId the view must make
// one itself; with one, it must pass it on unchanged.
struct EnvelopeCase {
  const char* name;
  std::function<void(OmbrelView&)> send;
  string action;
  Json body;  // a string, or an object for JSON text in "body"
  optional<string> requestId;
};

class EnvelopeTest : public CloudTextTest, public ::testing::WithParamInterface<EnvelopeCase> {};

// Sends through the case's lambda and checks the single envelope that results. The key count
// catches extra fields that the separate checks of action, body and requestId would miss.
TEST_P(EnvelopeTest, SendsOneEnvelopeWithExactlyThreeKeys) {
  const EnvelopeCase& c = GetParam();
  c.send(*view);
  auto sent = sentEnvelopes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 3u) << sent[0].dump();
  EXPECT_EQ(sent[0]["action"], c.action);
  ASSERT_TRUE(sent[0]["body"].is_string());
  // An expected object is compared after parsing, so key order and spacing in the text do not
  // matter. An expected string must match exactly, even when it happens to hold JSON.
  if (c.body.is_object()) {
    EXPECT_EQ(Json::parse(sent[0]["body"].get<string>()), c.body);
  } else {
    EXPECT_EQ(sent[0]["body"], c.body);
  }
  if (c.requestId) {
    EXPECT_EQ(sent[0]["requestId"], *c.requestId);
  } else {
    EXPECT_TRUE(isFreshUuid(sent[0]["requestId"])) << sent[0]["requestId"];
  }
}

// The outer braces become an object because every element is a pair starting with a string; the
// inner list becomes an array. Number, string and null are mixed to show that types survive the
// trip through text.
const Json kParams = {{"lang", "zh"}, {"n", 2}, {"list", {1, "x", nullptr}}};

// The overload chosen decides the form of a query's body: text alone goes in as it is, while the
// overloads taking params wrap it in an object. There a null argument leaves its key out, so
// TextQueryContentOnly yields just "content". The case names become test name suffixes and must
// stay unique.
INSTANTIATE_TEST_SUITE_P(
    Forms, EnvelopeTest,
    ::testing::Values(
        EnvelopeCase{"TextRender", [](OmbrelView& v) { v.textRender(string("你好")); },
                     "TEXT_RENDER", "你好", nullopt},
        EnvelopeCase{"TextRenderWithId",
                     [](OmbrelView& v) { v.textRender(string("r-1"), string("hi \"there\"")); },
                     "TEXT_RENDER", "hi \"there\"", "r-1"},
        EnvelopeCase{"TextQuery", [](OmbrelView& v) { v.textQuery(string("天气")); }, "TEXT_QUERY",
                     "天气", nullopt},
        EnvelopeCase{"TextQueryWithId",
                     [](OmbrelView& v) { v.textQuery(string("q-7"), string("what")); },
                     "TEXT_QUERY", "what", "q-7"},
        EnvelopeCase{
            "TextQueryWithParams",
            [](OmbrelView& v) { v.textQuery(string("what"), kParams.get<Json::object_t>()); },
            "TEXT_QUERY", Json{{"content", "what"}, {"params", kParams}}, nullopt},
        EnvelopeCase{"TextQueryWithIdAndParams",
                     [](OmbrelView& v) { v.textQuery(string("q-8"), string("what"), kParams); },
                     "TEXT_QUERY", Json{{"content", "what"}, {"params", kParams}}, "q-8"},
        EnvelopeCase{"TextQueryParamsOnly",
                     [](OmbrelView& v) { v.textQuery(nullopt, nullopt, kParams); }, "TEXT_QUERY",
                     Json{{"params", kParams}}, nullopt},
        EnvelopeCase{"TextQueryContentOnly",
                     [](OmbrelView& v) { v.textQuery(nullopt, string("only"), Json()); },
                     "TEXT_QUERY", Json{{"content", "only"}}, nullopt},
        EnvelopeCase{"SendMessageEmptyBody",
                     [](OmbrelView& v) { v.sendMessage(string("ANY_ACTION"), string()); },
                     "ANY_ACTION", "", nullopt},
        EnvelopeCase{"SendMessageWithId",
                     [](OmbrelView& v) {
                       // With three arguments the order is identifier, action, body. The JSON text
                       // is an ordinary string here and must arrive without being parsed or
                       // rewritten.
                       v.sendMessage(string("id-9"), string("CUSTOM"), string(R"({"a":1})"));
                     },
                     "CUSTOM", R"({"a":1})", "id-9"},
        EnvelopeCase{"HandleSendMessage",
                     [](OmbrelView& v) {
                       // A null identifier is allowed here and replaced by a fresh one. The line
                       // break is escaped in the envelope and comes back when the envelope is
                       // parsed.
                       v.private_handleSendMessage(nullopt, string("X"), string("line\nbreak"));
                     },
                     "X", "line\nbreak", nullopt}),
    [](const auto& info) { return string(info.param.name); });

// Equal texts must still get different identifiers; a constant one would pass the format check in
// EnvelopeTest.
TEST_F(CloudTextTest, FreshIdentifiersDiffer) {
  view->textRender(string("a"));
  view->textRender(string("a"));
  auto sent = sentEnvelopes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0]["requestId"], sent[1]["requestId"]);
}

// Null is refused but empty is not: the SendMessageEmptyBody case above sends an empty body. The
// calls cover a missing action, a missing body and both missing.
TEST_F(CloudTextTest, NullActionOrBodySendsNothingAndLogsAnError) {
  const std::vector<std::function<void()>> calls = {
      [&] { view->sendMessage(nullopt, string("body")); },
      [&] { view->sendMessage(string("ACTION"), nullopt); },
      [&] { view->sendMessage(string("id"), nullopt, string("body")); },
      [&] { view->private_handleSendMessage(string("id"), string("ACTION"), nullopt); },
      [&] { view->private_handleSendMessage(nullopt, nullopt, nullopt); },
      [&] { view->textRender(nullopt); },
      [&] { view->textQuery(string("id"), nullopt); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    // A new capture for each call makes the count of one line apply to that call alone.
    testsupport::LogCapture logs;
    calls[i]();
    ASSERT_EQ(logs.lines().size(), 1u) << i;
    // rfind with start position 0 can only match at the beginning, so this tests for a prefix.
    EXPECT_EQ(logs.lines()[0].rfind("KORVU-DH-ERROR-CLOUD-", 0), 0u) << logs.lines()[0];
  }
  EXPECT_TRUE(sentEnvelopes().empty());
}

TEST_F(CloudTextTest, InvalidUtf8IsReplacedSentAndNamedInOneErrorLine) {
  // Five replacements are expected: one for FF, one for C3, whose missing second byte leaves the
  // "(" intact, and one for each of the three bytes ED A0 80.
  const string bad = "a\xff\xc3(\xed\xa0\x80z";  // a stray byte, a cut sequence, a surrogate
  const string fixed = "a\uFFFD\uFFFD(\uFFFD\uFFFD\uFFFDz";
  struct Case {
    const char* field;
    std::function<void()> send;
    Json body;  // what "body" carries: a string, or an object for JSON text
  };
  // The field is the name the error line must give. Plain text is reported as "body", but in the
  // overload with params the damaged part is named, "content" or "params". An empty params object
  // is still sent as {}, unlike a null one.
  const Case cases[] = {
      {"body", [&] { view->textRender(bad); }, fixed},
      {"body", [&] { view->textQuery(string("q-1"), bad); }, fixed},
      {"content", [&] { view->textQuery(bad, Json::object_t{}); },
       Json{{"content", fixed}, {"params", Json::object()}}},
      {"params",
       [&] {
         view->textQuery(string("ok"), Json::object_t{{"k", bad}});
       },
       Json{{"content", "ok"}, {"params", {{"k", fixed}}}}},
      {"body", [&] { view->sendMessage(string("CUSTOM"), bad); }, fixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    testsupport::LogCapture logs;
    // Envelopes pile up on the one socket across the cases, so each case is measured against the
    // count before it.
    const size_t before = sentEnvelopes().size();
    c.send();
    auto sent = sentEnvelopes();
    ASSERT_EQ(sent.size(), before + 1);
    const Json& body = sent.back()["body"];
    if (c.body.is_object()) {
      EXPECT_EQ(Json::parse(body.get<string>()), c.body);
    } else {
      EXPECT_EQ(body, c.body);
    }
    EXPECT_EQ(logs.count("KORVU-DH-ERROR-CLOUD-" + string(c.field) +
                         "不是有效的UTF-8文本，无效字节已替换为U+FFFD"),
              1u);
    const auto lines = logs.lines();
    // Together with the exact match above, this proves that no second error is written; lines of
    // other levels may appear.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const string& l) { return l.rfind("KORVU-DH-ERROR-", 0) == 0; }),
              1);
  }
}

// The line is compared with the whole log, so nothing else may be written. Its prefix lacks the
// CLOUD part that the null checks of the other calls use.
TEST_F(CloudTextTest, TextQueryWithNeitherTextNorParamsOnlyWritesItsLine) {
  testsupport::LogCapture logs;
  view->textQuery(nullopt, nullopt, Json());
  EXPECT_EQ(logs.lines(),
            (std::vector<string>{"KORVU-DH-ERROR-textQuery: message和context不可全为空"}));
  EXPECT_TRUE(sentEnvelopes().empty());
}

TEST_F(CloudTextTest, SendCommandReachesThePageOnlyWithAWidget) {
  view->sendCommand("SHOW", Json{{"x", 1}});
  EXPECT_EQ(scripts(),
            (std::vector<string>{R"(handleCommandReceived({"message":{"x":1},"type":"SHOW"}))"}));
  // The page is held here because page() finds it through the view's widget, which is gone after
  // destroy(). The script count staying at 1 then shows that the second command did not reach it.
  auto page = this->page();
  view->destroy();
  view->sendCommand("SHOW", Json("y"));  // no widget any more
  EXPECT_EQ(page->evaluatedScripts().size(), 1u);
}

TEST_F(CloudTextTest, MediaControlsForwardToTheRoom) {
  answerConnect();
  auto room = fakeRoom->lastRoom();
  ASSERT_TRUE(room);
  // Drops the calls made while joining the room, so the checks below see only those of the media
  // controls.
  room->clearCalls();
  view->mute(true);
  view->subscribeAudio(false);
  view->switchLoudSpeaker(true);
  view->publishAudioStreaming(true);
  view->publishVideoStreaming(false);
  EXPECT_TRUE(room->has("muteMicphone(true)"));
  // The sense is inverted on the way: subscribeAudio(false) becomes muteSpeaker(true).
  EXPECT_TRUE(room->has("muteSpeaker(true)"));
  EXPECT_TRUE(room->has("switchAudioCategaryWithSpeaker(true)"));
  EXPECT_TRUE(room->has("enableLocalAudio(true)"));
  auto preview = std::make_shared<platform::ImageView>(platform::Rect{0, 0, 10, 10});
  view->initLocalPreview(preview);
  EXPECT_EQ(view->digitalHumanView->digitalHumanRtcView->localVideoView(), preview);
}

// Strings are read up to the first non-digit, so "12ab" gives 12 and "abc" gives 0. The comma in
// the searched text marks the end of the number; without it 12 would also match a logged "12ab".
TEST_F(CloudTextTest, SubscribeStreamingTakesTheUserIdAsAnInteger) {
  const std::vector<std::pair<Json, string>> cases = {
      {Json("1024"), "1024"}, {Json(77), "77"}, {Json("12ab"), "12"}, {Json("abc"), "0"}};
  for (const auto& [userId, shown] : cases) {
    testsupport::LogCapture logs;
    view->subscribeStreaming(true, userId);
    EXPECT_TRUE(logs.contains("KORVU-DH-LOG-RTC-subscribeStream: 1 by userId: " + shown + ","))
        << userId.dump();
  }
  // No user: the RTC view falls back on the digital human's feed, which it has not got yet.
  testsupport::LogCapture logs;
  view->subscribeStreaming(true, Json());
  EXPECT_TRUE(logs.has("KORVU-DH-ERROR-RTC-subscribeStream error by without userId"));
}

// After destroy() the calls must return silently, even textRender with valid text and
// initLocalPreview with null. TearDown destroys the view once more, so destroy() has to tolerate a
// second call.
TEST_F(CloudTextTest, ControlsWithoutASessionDoNothing) {
  view->destroy();
  testsupport::LogCapture logs;
  view->mute(true);
  view->subscribeAudio(true);
  view->subscribeStreaming(true, Json(1));
  view->publishAudioStreaming(true);
  view->publishVideoStreaming(true);
  view->switchLoudSpeaker(true);
  view->initLocalPreview(nullptr);
  view->textRender(string("x"));
  EXPECT_TRUE(logs.lines().empty());
}

// ------------------------------------------------------------------------- recognition

class RecognitionTest : public CloudViewTest {
 protected:
  // Video is turned on before the view is created, so CloudTextTest, whose SetUp attaches at once,
  // cannot serve as the base. The events go straight to the view; a camera image is usable for
  // recognition only after DH_LIB_OPEN.
  void SetUp() override {
    CloudViewTest::SetUp();
    settings->usingVideo = true;
    attach();
    openSocket();
    event(tavelin::DH_LIB_OPENING);
    event(tavelin::DH_LIB_OPEN);
  }
};

TEST_F(RecognitionTest, SendsTheLatestFrameAsPngInBase64) {
  const platform::Image first = frame(64, 48, 1);
  // The seeds differ by one, so every colour byte differs from the first frame and sending the
  // older image would be noticed.
  const platform::Image latest = frame(64, 48, 2);
  view->onCameraRecord(first);
  view->onCameraRecord(latest);
  testsupport::LogCapture logs;
  view->faceRecognition();
  view->gestureRecognition();
  std::vector<string> cloudLines;
  // Other parts of the kit may log during the calls, so only the lines of the cloud view are
  // compared.
  for (const auto& line : logs.lines())
    if (line.find("-CLOUD-") != string::npos) cloudLines.push_back(line);
  EXPECT_EQ(cloudLines, (std::vector<string>{"KORVU-DH-LOG-CLOUD-FACE_RECOGNITION识别：开始进行",
                                             "KORVU-DH-LOG-CLOUD-CAMERA_CAPTURE识别：开始进行"}));
  auto sent = sentEnvelopes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["action"], "FACE_RECOGNITION");
  EXPECT_EQ(sent[1]["action"], "CAMERA_CAPTURE");
  for (const auto& envelope : sent) {
    EXPECT_EQ(envelope.size(), 3u);
    EXPECT_TRUE(isFreshUuid(envelope["requestId"]));
    std::vector<uint8_t> png;
    auto decoded = imageOf(envelope, &png);
    ASSERT_TRUE(decoded);
    const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The length is asserted first because std::equal below reads eight bytes from png without
    // checking its end.
    ASSERT_GE(png.size(), sizeof signature);
    EXPECT_TRUE(std::equal(signature, signature + sizeof signature, png.begin()));
    EXPECT_TRUE(samePixels(*decoded, latest));  // the whole frame, not scaled
  }
  // The body is standard Base64 on one line, as the service reads it.
  const string b64 = Json::parse(sent[0]["body"].get<string>())["imageBase64"].get<string>();
  // A line break or a character of the URL variant, "-" or "_", would fail the match; padding may
  // only stand at the end.
  EXPECT_TRUE(std::regex_match(b64, std::regex("[A-Za-z0-9+/]*={0,2}")));
}

// The recognition message is written directly; it must be the very text the generic envelope
// builder makes of the same values.
TEST(RecognitionEnvelope, SameTextAsTheGenericEnvelope) {
  // The builder only encodes bytes, so they need not form a complete image. Zero and values above
  // 7F are included to exercise the encoding.
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0, 1, 2, 0xFF, 0xFE, 7};
  // The second action needs escapes for a quote, a backslash and a real line break, and holds a
  // character outside ASCII; the third is empty.
  for (const string& action : {string("FACE_RECOGNITION"), string("A\"B\\n\n中"), string()}) {
    // The lengths cover the Base64 endings: 0 bytes give empty text, 1 byte ends in "==", 2 bytes
    // in "=", and 10 bytes, being 3 * 3 + 1, in "==" after full groups.
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, png.size()}) {
      const std::span<const uint8_t> data(png.data(), n);
      // The body is turned into text first and then embedded as a string, so its quotes are
      // escaped once more in the outer envelope. The direct writer has to reproduce both levels.
      const string body =
          tavelin::DHJsonUtil::formatDictionaryToString(
              Json{{"format", "jpeg"}, {"imageBase64", tavelin::DHBase64::encode(data)}})
              .value();
      const string expected = tavelin::DHJsonUtil::formatDictionaryToString(
                                  Json{{"action", action}, {"body", body}, {"requestId", "id-\"1"}})
                                  .value();
      EXPECT_EQ(OmbrelView::recognitionEnvelope(action, data, "id-\"1"), expected);
    }
  }
  // An action that is not valid UTF-8 yields no envelope at all, whereas the text calls replace
  // the bad bytes and send.
  EXPECT_FALSE(OmbrelView::recognitionEnvelope("\xFF", png, "id"));
}

TEST_F(RecognitionTest, WithoutVideoOrFrameOrRoomOnlyTheErrorLines) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<string> lines;
  };
  // The cases share one view and build on each other: the second leaves a frame behind and the
  // room closed, the third turns video off. Their order matters, also for the check after the
  // loop.
  const std::vector<Case> cases = {
      {"no frame yet",
       [] {},
       {"KORVU-DH-LOG-CLOUD-CAMERA_CAPTURE识别：开始进行",
        "KORVU-DH-ERROR-CLOUD-CAMERA_CAPTURE识别：摄像头数据为空"}},
      {"room left",
       [&] {
         // A frame has arrived, yet after the room closes recognition reports the same empty
         // camera data as if there were none.
         view->onCameraRecord(frame(8, 8, 0));
         event(tavelin::DH_LIB_RTC_CLOSE);
       },
       {"KORVU-DH-LOG-CLOUD-CAMERA_CAPTURE识别：开始进行",
        "KORVU-DH-ERROR-CLOUD-CAMERA_CAPTURE识别：摄像头数据为空"}},
      {"video off",
       [&] { settings->usingVideo = false; },
       {"KORVU-DH-ERROR-CLOUD-CAMERA_CAPTURE识别：未开启摄像头无法进行校验"}},
  };
  for (const auto& c : cases) {
    // Runs before the capture starts, so lines written while handling the events are not counted
    // as the recognition's.
    c.prepare();
    testsupport::LogCapture logs;
    view->gestureRecognition();
    EXPECT_EQ(logs.lines(), c.lines) << c.name;
  }
  EXPECT_TRUE(sentEnvelopes().empty());
  // The next open makes the kept frame usable again.
  settings->usingVideo = true;
  // No new frame is delivered here; the 8x8 one from the second case is sent. Video must be on
  // again first, or the call would stop at its no-camera line.
  event(tavelin::DH_LIB_OPEN);
  view->gestureRecognition();
  EXPECT_EQ(sentEnvelopes().size(), 1u);
}

// The camera thread replaces the image while recognitions run on the main thread: each one
// encodes one whole frame, the previous or the new one.
TEST_F(RecognitionTest, ImageSwappedWhileRecognitionsRun) {
  // Both frames have the same size but differ in every colour byte, so an image mixed from the two
  // would equal neither.
  const platform::Image a = frame(32, 24, 3);
  const platform::Image b = frame(32, 24, 9);
  // Set before the thread starts, so that even the first recognition finds an image and all 40
  // send an envelope.
  view->onCameraRecord(a);
  std::atomic<bool> stop{false};
  std::thread camera([&] {
    // The limit bounds the work if the recognitions are slow, and stop ends the loop early if they
    // are quick. Odd rounds set a, even rounds b.
    for (int i = 0; i < 20000 && !stop.load(); ++i) view->onCameraRecord(i % 2 ? a : b);
  });
  for (int i = 0; i < 40; ++i) view->faceRecognition();
  stop.store(true);
  // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
  // joinable would terminate the whole test program.
  camera.join();
  auto sent = sentEnvelopes();
  ASSERT_EQ(sent.size(), 40u);
  for (const auto& envelope : sent) {
    auto decoded = imageOf(envelope);
    ASSERT_TRUE(decoded);
    // Timing decides which frame a recognition meets, so either is accepted, but it must be
    // complete.
    EXPECT_TRUE(samePixels(*decoded, a) || samePixels(*decoded, b));
  }
}

}  // namespace
}  // namespace cloudtest
