// JSON text <-> values, and the reading helpers for object-typed fields.
#include <gtest/gtest.h>

#include <cmath>

#include <string>

#include "core/util/DHJsonUtil.h"

namespace {

using tavelin::DHJsonUtil;
using tavelin::Json;

TEST(JsonUtilTest, WritesCompactly) {
  // nlohmann::json reads a braced list as an object when its elements are pairs that start with a
  // string, and as an array otherwise. {{"a", 1}} is therefore {"a":1}, while {1, "x"} is an
  // array.
  EXPECT_EQ(DHJsonUtil::formatDictionaryToString(Json{{"a", 1}}), R"({"a":1})");
  EXPECT_EQ(DHJsonUtil::formatDictionaryToString(Json{{"a", 1}})->size(), 7u);
  EXPECT_EQ(DHJsonUtil::formatDictionaryToString(Json{{"k", {1, "x", nullptr, true, 1.5}}}),
            R"({"k":[1,"x",null,true,1.5]})");
  EXPECT_EQ(DHJsonUtil::formatDictionaryToString(Json("中文")), "\"中文\"");
  EXPECT_EQ(DHJsonUtil::formatDictionaryToPrettyString(Json{{"a", 1}}), "{\n  \"a\": 1\n}");
}

TEST(JsonUtilTest, UnwritableValueIsAbsent) {
  // The byte ff never occurs in UTF-8. The next two lines use sequences cut short, first in a key
  // and then in an array element, so keys and nested values must be checked as well.
  EXPECT_EQ(DHJsonUtil::formatDictionaryToString(Json{{"a", "\xff"}}), std::nullopt);
  EXPECT_EQ(DHJsonUtil::formatDictionaryToString(Json{{"\xc3", 1}}), std::nullopt);
  EXPECT_EQ(DHJsonUtil::formatDictionaryToPrettyString(Json{"\xe4\xb8"}), std::nullopt);
  // Numbers JSON cannot write make the result absent, not null.
  for (double d : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    // The number sits two levels down, in {"a":[1,{"b":d}]}. nlohmann's own dump writes NaN and
    // infinities as null, so a plain dump would not meet this expectation.
    EXPECT_EQ(DHJsonUtil::formatDictionaryToString(Json{{"a", {1, {{"b", d}}}}}), std::nullopt);
    EXPECT_EQ(DHJsonUtil::formatDictionaryToString(Json(d)), std::nullopt);
  }
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// An empty want means that the text must be refused.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<Json> want;
};

class JsonParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonParseTest, Parses) {
  EXPECT_EQ(DHJsonUtil::formatStringToDictionary(GetParam().text), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonParseTest,
    ::testing::Values(
        ParseCase{"Object",
                  R"({"s":"x","i":-3,"u":18446744073709551615,"f":0.5,"b":false,"n":null})",
                  Json{{"s", "x"},
                       {"i", -3},
                       {"u", 18446744073709551615u},
                       {"f", 0.5},
                       {"b", false},
                       {"n", nullptr}}},
        ParseCase{"Array", R"([1,{"a":[]}])", Json{1, {{"a", Json::array()}}}},
        ParseCase{"SurroundingWhiteSpace", " \n{\"a\":\"中\"}\t", Json{{"a", "中"}}},
        ParseCase{"ByteOrderMark", "\xEF\xBB\xBF{}", Json::object()},
        ParseCase{"EscapedUnicode", R"({"a":"\u4e2d\u2028"})", Json{{"a", "中\u2028"}}},
        ParseCase{"NotJson", "hello", std::nullopt}, ParseCase{"Empty", "", std::nullopt},
        ParseCase{"BareString", R"("x")", std::nullopt},
        ParseCase{"BareNumber", "12", std::nullopt},
        ParseCase{"Truncated", R"({"a":)", std::nullopt},
        ParseCase{"TrailingText", R"({"a":1} x)", std::nullopt},
        ParseCase{"TwoDocuments", "{}{}", std::nullopt},
        ParseCase{"InvalidUtf8", "{\"a\":\"\xc3\x28\"}", std::nullopt},
        ParseCase{"LoneSurrogateEscape", R"({"a":"\ud800"})", std::nullopt},
        ParseCase{"Comment", "{} // no", std::nullopt},
        ParseCase{"NumberOverflow", R"([1e999])", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// nested(2) is "[[]]", so the argument equals the number of levels.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonUtilTest, NestingLimit) {
  // The limit itself is still accepted; one level more is not.
  EXPECT_TRUE(DHJsonUtil::formatStringToDictionary(nested(DHJsonUtil::kMaxDepth)));
  EXPECT_FALSE(DHJsonUtil::formatStringToDictionary(nested(DHJsonUtil::kMaxDepth + 1)));
  // Objects count too, mixed with arrays.
  auto mixed = [](size_t pairs, bool extra) {
    std::string open, close;
    // Each round adds two levels, an object and the array in it.
    for (size_t i = 0; i < pairs; ++i) {
      open += "{\"k\":[";
      close += "]}";
    }
    // The innermost "[]" makes 2 * pairs + 1 levels. With pairs = kMaxDepth / 2 that is one past
    // the limit as long as kMaxDepth is even; for an odd limit the division rounds down and the
    // extra level would still fit.
    return extra ? open + "[]" + close : open + close;
  };
  EXPECT_TRUE(DHJsonUtil::formatStringToDictionary(mixed(DHJsonUtil::kMaxDepth / 2, false)));
  EXPECT_FALSE(DHJsonUtil::formatStringToDictionary(mixed(DHJsonUtil::kMaxDepth / 2, true)));
  // Far too deep, and unterminated: rejected early, no crash.
  EXPECT_FALSE(DHJsonUtil::formatStringToDictionary(std::string(1'000'000, '[')));
  // This text is closed properly, so its depth is the one reason to refuse it.
  EXPECT_FALSE(DHJsonUtil::formatStringToDictionary(nested(200'000)));
}

TEST(JsonUtilTest, RoundTrip) {
  // The body is JSON text inside a string and must come back as a string, not as an object. 1.25
  // has an exact binary form, so comparing for equality is sound.
  Json value{{"body", R"({"a":"b"})"}, {"list", {"", nullptr, Json::object()}}, {"n", 1.25}};
  auto text = DHJsonUtil::formatDictionaryToString(value);
  ASSERT_TRUE(text);
  EXPECT_EQ(DHJsonUtil::formatStringToDictionary(*text), value);
}

TEST(JsonUtilTest, GetObjectInternalKeepsEmptyStringsAndNulls) {
  // Plain JSON passes through unchanged, whereas the key-value form of a model leaves out fields
  // that are null or empty text.
  Json value{{"a", ""}, {"b", nullptr}, {"c", {"", nullptr}}};
  EXPECT_EQ(DHJsonUtil::getObjectInternal(value), value);
}

TEST(JsonUtilTest, StringValue) {
  EXPECT_EQ(DHJsonUtil::stringValue(Json("x")), "x");
  EXPECT_EQ(DHJsonUtil::stringValue(Json("")), "");
  EXPECT_EQ(DHJsonUtil::stringValue(Json(7)), "7");
  EXPECT_EQ(DHJsonUtil::stringValue(Json(true)), "true");
  EXPECT_EQ(DHJsonUtil::stringValue(Json{{"a", 1}}), R"({"a":1})");
  EXPECT_EQ(DHJsonUtil::stringValue(Json(nullptr)), std::nullopt);
  // formatDictionaryToString gives no value for such text. Here the bad byte becomes U+FFFD,
  // written as EF BF BD, so there is still something to show.
  EXPECT_EQ(DHJsonUtil::stringValue(Json{"\xff"}), "[\"\xEF\xBF\xBD\"]");  // replaced, no throw
}

TEST(JsonUtilTest, IntegerValue) {
  // Fractions are cut towards zero and values out of range stop at the ends of int64_t. Text is
  // read as leading white space, a sign and digits up to the first other character, so " -12abc"
  // gives -12, and text without digits gives 0. Null and arrays give 0 too, so a caller cannot
  // tell them from a real zero.
  const struct {
    Json value;
    int64_t want;
  } cases[] = {
      {Json(1001), 1001},
      {Json(-5), -5},
      {Json(2.9), 2},
      {Json(-2.9), -2},
      {Json(1e300), INT64_MAX},
      {Json(-1e300), INT64_MIN},
      {Json(18446744073709551615u), INT64_MAX},
      {Json(true), 1},
      {Json("1001"), 1001},
      {Json(" -12abc"), -12},
      {Json("+7"), 7},
      {Json("99999999999999999999"), INT64_MAX},
      {Json("-9223372036854775808"), INT64_MIN},
      {Json("abc"), 0},
      {Json(""), 0},
      {Json("-"), 0},
      {Json(nullptr), 0},
      {Json::array({1}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DHJsonUtil::integerValue(c.value), c.want) << c.value;
}

}  // namespace
