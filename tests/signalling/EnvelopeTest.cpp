// Classification of incoming text messages and the heartbeat envelope.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/signalling/DHEnvelope.h"
#include "core/util/DHJsonUtil.h"

namespace {

using tavelin::DHEnvelope;
using tavelin::DHError;
using tavelin::DHJsonUtil;
using tavelin::Json;

// Checks how DHEnvelope::classify sorts a text message into a heartbeat, an error, a connect reply
// or plain pass-on, and how the outgoing heartbeat text is built. Each table row runs as its own
// parameterised test through one body, and the parts of a result are judged separately: a CONNECT
// with code 1001 gives both an error and a connect reply. The tests after the table cover extreme
// nesting, the path from heartBeatMessage back through classify, and isSuccessCode on bare Json
// values.
struct EnvelopeCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores.
  const char* name;
  std::string text;
  bool heartbeat;
  // Empty means the heartbeat carries no id. It is compared only in rows where heartbeat is true.
  std::optional<std::string> requestId;
  std::optional<DHError> error;
  bool connect;
  // Empty means the message has no body key, while Json(nullptr) means a body that is present and
  // null. Two CONNECT rows keep these apart.
  std::optional<Json> body;
  bool passOn;
};

DHError urlError(int64_t code, std::string message) {
  return DHError{DHError::kURLErrorDomain, code, std::move(message)};
}

class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeTest, Classifies) {
  const EnvelopeCase& c = GetParam();
  DHEnvelope::Classification r = DHEnvelope::classify(c.text);
  // This must be an ASSERT: on a mismatch the test has to end before the next lines read through
  // an empty optional.
  ASSERT_EQ(r.heartbeat.has_value(), c.heartbeat);
  if (c.heartbeat) {
    EXPECT_EQ(r.heartbeat->requestId, c.requestId);
  }
  EXPECT_EQ(r.error, c.error);
  ASSERT_EQ(r.connect.has_value(), c.connect);
  if (c.connect) {
    EXPECT_EQ(r.connect->body, c.body);
  }
  EXPECT_EQ(r.passOn, c.passOn);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, EnvelopeTest,
    ::testing::Values(
        EnvelopeCase{"HeartbeatReply", R"({"action":"HEART_BEAT","requestId":"id-1"})", true,
                     "id-1", std::nullopt, false, std::nullopt, false},
        EnvelopeCase{"HeartbeatWithErrorCodeIsOnlyAHeartbeat",
                     R"({"action":"HEART_BEAT","requestId":"id-2","code":500,"message":"x"})", true,
                     "id-2", std::nullopt, false, std::nullopt, false},
        EnvelopeCase{"HeartbeatWithoutRequestId", R"({"action":"HEART_BEAT"})", true, std::nullopt,
                     std::nullopt, false, std::nullopt, false},
        EnvelopeCase{"ConnectWithStringZeroCode", R"({"action":"CONNECT","code":"0","body":"{}"})",
                     false, std::nullopt, std::nullopt, true, Json("{}"), true},
        EnvelopeCase{"ConnectWithZeroCodeNoBody", R"({"action":"CONNECT","code":0})", false,
                     std::nullopt, std::nullopt, true, std::nullopt, true},
        EnvelopeCase{"ConnectWithNullCodeAndNullBody",
                     R"({"action":"CONNECT","code":null,"body":null})", false, std::nullopt,
                     std::nullopt, true, Json(nullptr), true},
        EnvelopeCase{"ConnectWithObjectBody", R"({"action":"CONNECT","body":{"a":[1]}})", false,
                     std::nullopt, std::nullopt, true, Json{{"a", {1}}}, true},
        EnvelopeCase{"ConnectWithErrorCode",
                     R"({"action":"CONNECT","code":1001,"message":"房间已满"})", false,
                     std::nullopt, urlError(1001, "房间已满"), true, std::nullopt, true},
        EnvelopeCase{"NumericStringCode", R"({"code":"1002","message":"m"})", false, std::nullopt,
                     urlError(1002, "m"), false, std::nullopt, true},
        EnvelopeCase{"NonNumericStringCode", R"({"code":"bad","message":"m"})", false, std::nullopt,
                     urlError(0, "m"), false, std::nullopt, true},
        EnvelopeCase{"CodeWithoutMessage", R"({"action":"TEXT_QUERY","code":7})", false,
                     std::nullopt, urlError(7, ""), false, std::nullopt, true},
        EnvelopeCase{"NegativeAndFloatCodes", R"({"code":-2.9})", false, std::nullopt,
                     urlError(-2, ""), false, std::nullopt, true},
        EnvelopeCase{"ZeroFloatCodeIsSuccess", R"({"code":0.0})", false, std::nullopt, std::nullopt,
                     false, std::nullopt, true},
        EnvelopeCase{"StringZeroZeroIsAnError", R"({"code":"00"})", false, std::nullopt,
                     urlError(0, ""), false, std::nullopt, true},
        EnvelopeCase{"NonStringMessageIsItsText", R"({"code":3,"message":42})", false, std::nullopt,
                     urlError(3, "42"), false, std::nullopt, true},
        EnvelopeCase{"ActionIsCaseSensitive", R"({"action":"heart_beat"})", false, std::nullopt,
                     std::nullopt, false, std::nullopt, true},
        EnvelopeCase{"NonStringAction", R"({"action":1,"code":0})", false, std::nullopt,
                     std::nullopt, false, std::nullopt, true},
        EnvelopeCase{"OtherAction", R"({"action":"TEXT_RENDER","body":"hi"})", false, std::nullopt,
                     std::nullopt, false, std::nullopt, true},
        EnvelopeCase{"NotJson", "hello", false, std::nullopt, std::nullopt, false, std::nullopt,
                     true},
        EnvelopeCase{"JsonArray", R"([{"action":"HEART_BEAT"}])", false, std::nullopt, std::nullopt,
                     false, std::nullopt, true},
        EnvelopeCase{"InvalidUtf8", "{\"action\":\"HEART_BEAT\",\"x\":\"\xff\"}", false,
                     std::nullopt, std::nullopt, false, std::nullopt, true},
        EnvelopeCase{"Empty", "", false, std::nullopt, std::nullopt, false, std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvelopeDepthTest, TooDeepTextIsOnlyPassedOn) {
  std::string deep = R"({"action":"HEART_BEAT","x":)" + std::string(100000, '[');
  // Closing every bracket keeps the text well formed, so only its depth can explain the missing
  // heartbeat.
  deep += std::string(100000, ']') + "}";
  DHEnvelope::Classification r = DHEnvelope::classify(deep);
  EXPECT_FALSE(r.heartbeat);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.connect);
  EXPECT_TRUE(r.passOn);
}

TEST(EnvelopeHeartBeatTest, HasExactlyActionAndRequestId) {
  std::string text = DHEnvelope::heartBeatMessage("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  // Comparing the whole string also fixes the key order and the absence of spaces.
  EXPECT_EQ(text, R"({"action":"HEART_BEAT","requestId":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})");
  // The service echoes it; the echo classifies as the reply with the same id.
  DHEnvelope::Classification r = DHEnvelope::classify(text);
  ASSERT_TRUE(r.heartbeat);
  EXPECT_EQ(r.heartbeat->requestId, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
}

TEST(EnvelopeHeartBeatTest, EscapesTheIdAndNeverThrows) {
  // The id holds a quote and a backslash, which would break the JSON if copied in raw. Parsing the
  // message back shows that both survive.
  auto doc = DHJsonUtil::formatStringToDictionary(DHEnvelope::heartBeatMessage("a\"b\\c"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["requestId"], "a\"b\\c");
  EXPECT_EQ(doc->size(), 2u);
  // These bytes are not valid UTF-8. Only the absence of an exception is required; the resulting
  // text is left open.
  EXPECT_NO_THROW(DHEnvelope::heartBeatMessage("\xff\xfe"));
}

TEST(EnvelopeSuccessCodeTest, OnlyAbsentNullZeroAndStringZero) {
  // A null pointer stands for a message without a code, unlike Json(nullptr), which is a code that
  // is present and null.
  EXPECT_TRUE(DHEnvelope::isSuccessCode(nullptr));
  for (const Json& ok : {Json(nullptr), Json(0), Json(0u), Json(-0.0), Json("0"), Json(false)}) {
    EXPECT_TRUE(DHEnvelope::isSuccessCode(&ok)) << ok.dump();
  }
  // Strings must match "0" exactly, so " 0" and "" fail. The last value is the largest unsigned
  // 64-bit number, which a signed 64-bit integer cannot hold.
  for (const Json& bad : {Json(1), Json(" 0"), Json(""), Json(0.5), Json::array(), Json::object(),
                          Json(true), Json(18446744073709551615u)}) {
    EXPECT_FALSE(DHEnvelope::isSuccessCode(&bad)) << bad.dump();
  }
}

}  // namespace
