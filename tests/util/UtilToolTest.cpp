/*
 * Checks the DHUtilTool helpers for time strings, random ids, text, array comparison, stored
 * arrays and device permission. Time tests feed in fixed instants under a chosen time zone, so the
 * expected strings do not depend on the machine; output that cannot be predicted is checked by
 * shape, range or uniqueness. The store and permission tests swap process-wide platform objects
 * for their own before calling the helper, and their fixtures reset them in TearDown. Because TZ,
 * the defaults path and the shared AppInfo belong to the whole process, these tests must not run
 * side by side on threads of one process.
 */
#include "core/util/DHUtilTool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/AppInfo.h"
#include "platform/UserDefaults.h"
#include "platform/headless/HeadlessAppInfo.h"
#include "testsupport/LogCapture.h"

using nlohmann::json;
using tavelin::DHUtilTool;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono;

namespace {

// Whether `s` matches `shape`, where '9' stands for a decimal digit, 'X' for an upper-case
// hexadecimal digit and any other character for itself.
bool matchesShape(const std::string& s, std::string_view shape) {
  // Equal lengths are required first, which also keeps shape[i] in range below. For example "4F"
  // fits "9X", but "4f" does not, because lower-case hex digits are refused.
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool digit = c >= '0' && c <= '9';
    if (shape[i] == '9'   ? !digit
        : shape[i] == 'X' ? !(digit || (c >= 'A' && c <= 'F'))
                          : c != shape[i]) {
      return false;
    }
  }
  return true;
}

// True for an empty string, so callers check the length as well.
bool allDigitsOrUpper(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied into a string because the setenv() below may invalidate the pointer getenv()
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from being set to an empty string: the
  // destructor then removes the variable instead of restoring it.
  std::optional<std::string> old_;
};

// Builds an instant in UTC, whatever TZ says, because sys_days counts days from the epoch in UTC.
// The local-time tests rely on this: the offset is added only by the helper under test.
system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
         milliseconds{ms};
}

TEST(UtilToolTimeTest, TimpStampIsLocalTimeWithTheCalendarYear) {
  ScopedTimeZone tz("XST-8");  // eight hours east of UTC, no tz database needed
  // 04:05:06.007 UTC plus eight hours is 12:05:06.007, and the milliseconds are padded to three
  // digits: "007".
  EXPECT_EQ(DHUtilTool::getTimpStamp(at(2024, 6, 1, 4, 5, 6, 7)), "20240601120506007");
  // Days whose week belongs to the next or the previous year keep their own year.
  EXPECT_EQ(DHUtilTool::getTimpStamp(at(2024, 12, 30, 0, 0, 0, 999)), "20241230080000999");
  // 1 January 2021 lies in ISO week 53 of 2020, and 30 December 2024 in week 1 of 2025. A
  // week-based year would print 2020 here and 2025 above.
  EXPECT_EQ(DHUtilTool::getTimpStamp(at(2021, 1, 1, 0, 0, 0, 0)), "20210101080000000");
  // 20:00 UTC plus eight hours crosses midnight, so day, month and year all move on, to 04:00 on 1
  // January 2021.
  EXPECT_EQ(DHUtilTool::getTimpStamp(at(2020, 12, 31, 20, 0, 0, 0)), "20210101040000000");
  // Four digits for the year, two each for month, day, hour, minute and second, and three for the
  // milliseconds make 17.
  EXPECT_EQ(DHUtilTool::getTimpStamp().size(), 17u);
}

TEST(UtilToolTimeTest, UtcTimeIgnoresTheLocalTimeZone) {
  ScopedTimeZone tz("XST-8");
  // The 900 milliseconds are cut off, not rounded, so the second stays 58. Local time would
  // already read 07:59:58 on 1 January 2025.
  EXPECT_EQ(DHUtilTool::getUtcTime(at(2024, 12, 31, 23, 59, 58, 900)), "2024-12-31T23:59:58Z");
  EXPECT_TRUE(matchesShape(DHUtilTool::getUtcTime(), "9999-99-99T99:99:99Z"));
}

TEST(UtilToolTimeTest, TimeStampIsWholeMillisecondsSinceEpoch) {
  // Clock readings on both sides of the call bracket the stamp, so no sleep or tolerance is needed
  // beyond the rounding noted below.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::string stamp = DHUtilTool::getTimeStamp();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Milliseconds since the epoch have 13 digits from 2001 until 2286.
  ASSERT_TRUE(matchesShape(stamp, "9999999999999")) << stamp;
  const long long value = std::stoll(stamp);
  EXPECT_GE(value, before);
  EXPECT_LE(value, after + 1);  // "%.0f" may round up
}

TEST(UtilToolIdTest, UuidIsVersion4UpperCaseAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = DHUtilTool::getUuid();
    ASSERT_TRUE(matchesShape(id, "XXXXXXXX-XXXX-4XXX-XXXX-XXXXXXXXXXXX")) << id;
    // Index 19 is the first digit of the fourth group. Its top two bits are 10 in the standard
    // variant, which leaves 8, 9, A or B.
    ASSERT_TRUE(std::string_view("89AB").find(id[19]) != std::string_view::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a single repeated id would make it smaller than 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UtilToolIdTest, RandomStringLengthAlphabetAndNoDisturbanceOfRand) {
  // Zero and negative lengths fall back to 15 characters; positive ones are used as given.
  for (auto [length, want] : {std::pair{0, 15}, {-1, 15}, {1, 1}, {64, 64}}) {
    const std::string s = DHUtilTool::getRandomString(length);
    EXPECT_EQ(s.size(), size_t(want)) << length;
    EXPECT_TRUE(allDigitsOrUpper(s)) << s;
  }
  // Calls within the same second differ (no reseeding with the time).
  EXPECT_NE(DHUtilTool::getRandomString(32), DHUtilTool::getRandomString(32));
  // The process-wide rand() sequence is neither reseeded nor advanced.
  std::srand(42);
  // The same seed repeats the same sequence, so this is the value rand() must give again after the
  // call below. Had getRandomString() drawn from rand() or reseeded it, the later value would come
  // from another place in the sequence.
  const int first = std::rand();
  std::srand(42);
  DHUtilTool::getRandomString(100);
  EXPECT_EQ(std::rand(), first);
}

TEST(UtilToolTextTest, Base64OfText) {
  // The two characters take six bytes in UTF-8, which make exactly eight Base64 characters without
  // padding.
  EXPECT_EQ(DHUtilTool::base64EncodeString("你好"), "5L2g5aW9");
  EXPECT_EQ(DHUtilTool::base64DecodeString("5L2g5aW9"), "你好");
  EXPECT_EQ(DHUtilTool::base64EncodeString(""), "");
  EXPECT_EQ(DHUtilTool::base64DecodeString(""), "");
  EXPECT_EQ(DHUtilTool::base64DecodeString("5L2g\r\n5aW9"), std::nullopt);  // strict
  EXPECT_EQ(DHUtilTool::base64DecodeString("/w=="), std::nullopt);          // 0xFF: not UTF-8
}

TEST(UtilToolTextTest, IsBlankString) {
  EXPECT_TRUE(DHUtilTool::isBlankString(std::optional<std::string>()));
  EXPECT_TRUE(DHUtilTool::isBlankString(nullptr));
  EXPECT_TRUE(DHUtilTool::isBlankString(static_cast<const char*>(nullptr)));
  // A JSON null counts as blank and a number does not, while a JSON string is judged by its text.
  EXPECT_TRUE(DHUtilTool::isBlankString(json()));
  EXPECT_FALSE(DHUtilTool::isBlankString(json(5)));
  EXPECT_TRUE(DHUtilTool::isBlankString(json("  ")));
  // Tabs and Unicode spaces are blank, but line breaks are not, so "\n" gives false. A byte that
  // is not valid UTF-8 also counts as content.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {" \t  \t", true},
      {"\xc2\xa0\xe3\x80\x80\xe2\x80\x89", true},  // no-break, ideographic and thin spaces
      {"a", false},
      {"  a  ", false},
      {"\n", false},
      {" \r ", false},
      {"\xff", false},
  };
  for (const auto& [text, blank] : cases) {
    EXPECT_EQ(DHUtilTool::isBlankString(text), blank) << text;
  }
}

TEST(UtilToolTextTest, ReplaceNoUtf8) {
  // Each rejected byte becomes 0x41 ('A'), so the length never changes. In {E4, 41, A0} the lead
  // byte lacks its continuation and is replaced, the 0x41 is kept as ASCII, and A0 is then a stray
  // byte and replaced. Four-byte sequences are not accepted, so all four bytes of a valid emoji
  // are replaced.
  const std::pair<Bytes, Bytes> cases[] = {
      {{'a', 'b', 'c'}, {'a', 'b', 'c'}},
      {{0xC3, 0xA9}, {0xC3, 0xA9}},
      {{0xE4, 0xBD, 0xA0}, {0xE4, 0xBD, 0xA0}},
      {{0x80}, {0x41}},
      {{0xF0, 0x9F, 0x98, 0x80}, {0x41, 0x41, 0x41, 0x41}},
      {{0xC3, 0x41}, {0x41, 0x41}},
      {{0xE4, 0x41, 0xA0}, {0x41, 0x41, 0x41}},
      {{0xFF, 'x', 0xF8}, {0x41, 'x', 0x41}},
      {{0xC0, 0x80}, {0xC0, 0x80}},  // overlong form matches the pattern and stays
      // Sequences cut off by the end of the buffer: the lead byte is replaced, nothing is read
      // past the end.
      {{'x', 0xC3}, {'x', 0x41}},
      {{0xE4, 0xBD}, {0x41, 0x41}},  // then the stray continuation byte too
      {{0xE4}, {0x41}},
      {{}, {}},
  };
  for (const auto& [in, want] : cases) {
    // Exactly-sized heap copies, so AddressSanitizer sees any read past the end.
    const auto data = std::make_unique<uint8_t[]>(in.size() + (in.empty() ? 1 : 0));
    std::copy(in.begin(), in.end(), data.get());
    // An empty input still allocates one byte, but the span has length 0 and does not cover it.
    EXPECT_EQ(DHUtilTool::replaceNoUtf8(std::span<const uint8_t>(data.get(), in.size())), want);
  }
}

TEST(UtilToolTextTest, ReplaceUnicode) {
  // In the surrogate case, 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 - 0xDC00) gives 0x1F600.
  // Octal 101 is 65, 'A', and octal 60 is 48, '0'. Doubly escaped \\r\\n ends as a single newline,
  // while the singly escaped \r\n gives a real CR and LF. Unescaped quotes pass through, but an
  // already escaped one breaks the parse and gives no result.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"(\u4f60\u597d)", "你好"},
      {R"(\U4F60 and \u0041)", "你 and A"},
      {R"(say "hi" to {"a":1})", R"(say "hi" to {"a":1})"},
      {"plain 中文 text", "plain 中文 text"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a surrogate pair gives one character
      {R"(\ud83d!)", "\xEF\xBF\xBD!"},          // a lone surrogate becomes U+FFFD
      {R"(\u41)", "A"},                         // one to four digits
      {R"(a\nb\tc)", "a\nb\tc"},
      {R"(\101\60)", "A0"},  // octal
      {R"(\x\\)", "x\\"},    // any other character stands for itself
      {R"(line\\r\\nnext)", "line\nnext"},
      {R"(\r\n)", "\r\n"},
      {"", ""},
      {R"(ends with \)", std::nullopt},  // the closing quote is escaped: unterminated
      {R"(a\"b)", std::nullopt},         // the string closes early, "b" is left over
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(DHUtilTool::replaceUnicode(in), want) << in;
  }
}

TEST(UtilToolArrayTest, IsArraySameIgnoresOrderButCountsRepeats) {
  // The second case has equal lengths and the same distinct values, so only counting repeats tells
  // the arrays apart. The last one shows that a bare value does not equal an array holding it.
  struct Case {
    json a, b;
    bool same;
  } cases[] = {
      {json::array({"b", "a", "a"}), json::array({"a", "b", "a"}), true},
      {json::array({"a", "b", "b"}), json::array({"a", "a", "b"}), false},
      {json::array({"a", "b"}), json::array({"a", "b", "b"}), false},
      {json::array({3, 1, 2}), json::array({1, 2, 3}), true},
      {json::array({1, 2.5}), json::array({2.5, 1.0}), true},  // numbers compare by value
      {json::array(), json::array(), true},
      {json::array({"1"}), json::array({1}), false},
      {json("a"), json::array({"a"}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DHUtilTool::isArraySame(c.a, c.b), c.same) << c.a << " " << c.b;
  }
}

class UtilToolStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random suffix keep test runs apart. The directory is not created here:
    // the store has to make it, along with "app", when it first writes.
    dir_ = std::filesystem::temp_directory_path() /
           ("utiltool-" + std::to_string(::getpid()) + "-" + DHUtilTool::getRandomString(8));
    platform::UserDefaults::setStandardPath(dir_ / "app" / "defaults.json");
  }
  void TearDown() override {
    // The standard store is process-wide, so it is pointed away from the directory before the
    // directory is deleted.
    platform::UserDefaults::setStandardPath({});
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(UtilToolStoreTest, ArrayStoreSurvivesARestart) {
  // A key that was never set reads as an empty array, not as null.
  EXPECT_EQ(DHUtilTool::getArrayData("never"), json::array());
  const json list = json::array({"one", 2, "三"});
  DHUtilTool::setArrayData(list, "../../etc/passwd");  // a key is data, not a path
  DHUtilTool::setArrayData(json::array({"x"}), "other");
  DHUtilTool::setArrayData(json::array({"y"}), "other");  // replaces
  EXPECT_EQ(DHUtilTool::getArrayData("../../etc/passwd"), list);

  // A new process: a fresh store on the same file.
  platform::UserDefaults::setStandardPath(dir_ / "app" / "defaults.json");
  EXPECT_EQ(DHUtilTool::getArrayData("../../etc/passwd"), list);
  EXPECT_EQ(DHUtilTool::getArrayData("other"), json::array({"y"}));
  // Only the one file exists.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    files.push_back(e.path().lexically_relative(dir_).string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"app", "app/defaults.json"}));
}

TEST_F(UtilToolStoreTest, GetArrayDataReturnsTheStoredValueUnchecked) {
  // Braces around one pair that starts with a string build the object {"not": "an array"}. It is
  // stored past setArrayData() and must come back as it is. The extra parentheses below keep the
  // macro from splitting the value at its comma.
  platform::UserDefaults::standard()->setValue("k", json{{"not", "an array"}});
  EXPECT_EQ(DHUtilTool::getArrayData("k"), (json{{"not", "an array"}}));
}

using platform::AuthorizationStatus;
using platform::CaptureMediaType;

// One permission scenario: `declared` says whether the tested device has its usage text in the
// app's info values, `want` is the expected answer, and `line` is the expected log text without
// its common prefix.
struct AccessCase {
  const char* name;
  std::string mediaType;
  AuthorizationStatus status;
  bool declared;
  bool want;
  std::string line;
};

class UtilToolAccessTest : public ::testing::TestWithParam<AccessCase> {
 protected:
  void TearDown() override { platform::AppInfo::setShared(nullptr); }
};

TEST_P(UtilToolAccessTest, ReadsTheStateLogsItAndNeverAsks) {
  const AccessCase& c = GetParam();
  auto info = std::make_shared<platform::HeadlessAppInfo>();
  // Anything other than "AUDIO" is treated as the camera, which the "camera" case relies on.
  const bool audio = c.mediaType == "AUDIO";
  const auto type = audio ? CaptureMediaType::Audio : CaptureMediaType::Video;
  info->setAuthorizationStatus(type, c.status);
  // The other device's state and declaration are the opposite, so a mix-up shows.
  info->setAuthorizationStatus(
      audio ? CaptureMediaType::Video : CaptureMediaType::Audio,
      c.want ? AuthorizationStatus::Denied : AuthorizationStatus::Authorized);
  // An undeclared case gives the text to the other device only. If the wrong key were read, the
  // log would show "other device" instead of "(null)".
  if (c.declared) {
    info->setInfoValue(audio ? "NSMicrophoneUsageDescription" : "NSCameraUsageDescription",
                       "需要使用");
  } else {
    info->setInfoValue(audio ? "NSCameraUsageDescription" : "NSMicrophoneUsageDescription",
                       "other device");
  }
  platform::AppInfo::setShared(info);

  testsupport::LogCapture logs;
  EXPECT_EQ(DHUtilTool::isAccess(c.mediaType), c.want);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"KORVU-DH-LOG-" + c.line});
  // An undetermined state must be answered from the declared text alone: no permission request is
  // made and the stored state stays as it was.
  EXPECT_EQ(info->requestCount(type), 0);
  EXPECT_EQ(info->authorizationStatus(type), c.status);
}

// Access is granted when authorized, or when undetermined with a usage text; denied and restricted
// stay false even if declared. The value 7 matches no case and must reach the default branch. The
// log says isAudioAccess for video too. The lambda names each test after its case, and GoogleTest
// needs those names to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    States, UtilToolAccessTest,
    ::testing::Values(
        AccessCase{"AudioAuthorized", "AUDIO", AuthorizationStatus::Authorized, false, true,
                   "AUDIO isAudioAccess - 允许状态"},
        AccessCase{"AudioUnknownDeclared", "AUDIO", AuthorizationStatus::NotDetermined, true, true,
                   "AUDIO isAudioAccess - 未知，第一次申请权限，info.plist: 需要使用"},
        AccessCase{"AudioUnknownUndeclared", "AUDIO", AuthorizationStatus::NotDetermined, false,
                   false, "AUDIO isAudioAccess - 未知，第一次申请权限，info.plist: (null)"},
        AccessCase{"VideoDenied", "VIDEO", AuthorizationStatus::Denied, true, false,
                   "VIDEO isAudioAccess - "
                   "不允许状态，可以弹出一个alertview提示用户在隐私设置中开启权限"},
        AccessCase{"VideoRestricted", "VIDEO", AuthorizationStatus::Restricted, true, false,
                   "VIDEO isAudioAccess - 此应用程序没有被授权访问,可能是家长控制权限"},
        AccessCase{"OtherTypeIsCameraUnknownDeclared", "camera", AuthorizationStatus::NotDetermined,
                   true, true, "camera isAudioAccess - 未知，第一次申请权限，info.plist: 需要使用"},
        AccessCase{"UnknownStateValue", "VIDEO", static_cast<AuthorizationStatus>(7), true, false,
                   "VIDEO isAudioAccess - default"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
