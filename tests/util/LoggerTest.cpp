/*
 * Checks the logger from the caller's side, along with the printf-like formatter and the
 * credential masker whose effects show in its lines. A call that passes the level is expected to
 * be formatted, masked and then delivered to the console and to the matching callback, if there is
 * one. Level and callbacks are static state shared by the tests in a process, so the fixture puts
 * them back after each test. The formatter and masker tests work on plain strings and need no
 * fixture. The last test ends its process and therefore runs in a child.
 */
#include "core/util/DHLogger.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/util/DHCredentialMask.h"
#include "platform/RunLoop.h"
#include "testsupport/LogCapture.h"

using tavelin::DHLogger;

namespace {

// The defaulted comparison lets a whole vector of received lines be checked at once, order
// included.
struct Received {
  std::string tag, message;
  bool operator==(const Received&) const = default;
};

class LoggerTest : public ::testing::Test {
 protected:
  // The callbacks in these tests capture local variables by reference. Left installed, they would
  // write to variables of a finished test as soon as the next one logged.
  void TearDown() override {
    DHLogger::setLevel(1);
    DHLogger::setLogDelegateWithError(nullptr, nullptr, nullptr, nullptr);
  }
  void logAll() {
    DHLogger::debug("d");
    DHLogger::log("i");
    DHLogger::warn("w");
    DHLogger::error("e");
  }
  // As a member it is in place before a test body starts and outlives TearDown.
  testsupport::LogCapture capture;
};

}  // namespace

TEST_F(LoggerTest, LevelsFilterBySeverity) {
  // Debug and log lines share level 1, so no setting separates them: 1 and below pass everything,
  // 2 keeps warnings and errors, 3 keeps errors, and from 4 on nothing is written.
  struct Case {
    int level;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all = {"KORVU-DH-DEBUG-d", "KORVU-DH-LOG-i", "KORVU-DH-WARN-w",
                                        "KORVU-DH-ERROR-e"};
  const Case cases[] = {
      {1, all},
      {0, all},
      {-5, all},
      {2, {"KORVU-DH-WARN-w", "KORVU-DH-ERROR-e"}},
      {3, {"KORVU-DH-ERROR-e"}},
      {4, {}},
      {100, {}},
  };
  for (const auto& c : cases) {
    // Without this the lines of earlier rows would count towards the next one.
    capture.clear();
    DHLogger::setLevel(c.level);
    logAll();
    EXPECT_EQ(capture.lines(), c.want) << "level " << c.level;
  }
}

TEST_F(LoggerTest, CallbacksGetTagAndMessageAndConsoleStillWrites) {
  std::vector<Received> got;
  auto record = [&](const std::string& tag, const std::string& msg) { got.push_back({tag, msg}); };
  // The third slot takes log lines, as the masking test below shows by filling it alone, so the
  // first takes error lines. With the other two empty, "d" and "w" reach just the console, which
  // still gets all four lines.
  DHLogger::setLogDelegateWithError(record, nullptr, record, nullptr);
  logAll();
  EXPECT_EQ(got, (std::vector<Received>{{"KORVU-DH-LOG", "i"}, {"KORVU-DH-ERROR", "e"}}));
  EXPECT_EQ(capture.lines().size(), 4u);
  EXPECT_EQ(DHLogger::getCallbackLevel(), 1);

  got.clear();
  // The level applies to callbacks as well as to the console.
  DHLogger::setLevel(4);
  logAll();
  EXPECT_TRUE(got.empty());
}

TEST_F(LoggerTest, FourAbsentCallbacksStillCountAsInstalled) {
  // TearDown makes the same call after each fixture test, so this is also the state in which the
  // next one starts. Logging has to pass over the empty slot and still write to the console.
  DHLogger::setLogDelegateWithError(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(DHLogger::getCallbackLevel(), 1);
  DHLogger::log("x");
  EXPECT_TRUE(capture.has("KORVU-DH-LOG-x"));
}

TEST_F(LoggerTest, PercentInFinishedMessageIsWrittenUnchanged) {
  // The argument looks like a format itself. Formatting the finished message a second time would
  // consume its placeholders and shorten its "%%". In the next call "%%" stands in the format, so
  // it does become one percent sign.
  DHLogger::log("CLOUD-progress:%@", std::string("100%d %@ %%"));
  DHLogger::log("CLOUD-literal 50%%");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"KORVU-DH-LOG-CLOUD-progress:100%d %@ %%",
                                                       "KORVU-DH-LOG-CLOUD-literal 50%"}));
}

TEST_F(LoggerTest, EveryLineIsMasked) {
  std::vector<Received> got;
  auto record = [&](const std::string& tag, const std::string& msg) { got.push_back({tag, msg}); };
  DHLogger::setLogDelegateWithError(nullptr, nullptr, record, nullptr);
  // The key sits in JSON text inside a JSON string, so its quotes are escaped. The mask must
  // recognise that form and keep the backslashes. Checking both the callback and the console shows
  // that neither gets the unmasked line.
  DHLogger::log("WS-sendMessage:%@", std::string(R"({"body":"{\"appKey\":\"secret\"}"})"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, R"(WS-sendMessage:{"body":"{\"appKey\":\"***\"}"})");
  EXPECT_TRUE(capture.has(R"(KORVU-DH-LOG-WS-sendMessage:{"body":"{\"appKey\":\"***\"}"})"));
}

TEST_F(LoggerTest, ALineBelowTheLevelDescribesNothing) {
  // description() is const, so the count is kept behind a pointer. It shows whether an argument
  // was turned into text at all.
  struct Counted {
    int* calls;
    std::string description() const {
      ++*calls;
      return "counted";
    }
  };
  int calls = 0;
  // Level 2 drops debug and log lines. The level must be checked before arguments are rendered, or
  // a dropped line would still pay for describing them.
  DHLogger::setLevel(2);
  DHLogger::debug("WS-%@", Counted{&calls});
  DHLogger::log("WS-%@", Counted{&calls});
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(capture.lines().empty());
  DHLogger::warn("WS-%@", Counted{&calls});
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(capture.has("KORVU-DH-WARN-WS-counted"));
}

TEST_F(LoggerTest, TextArgumentsOfEveryFormAppearAsGiven) {
  // Text arguments are referred to while the line is written, not copied: each form must still
  // give its characters, a credential in them masked behind an unchanged tag.
  const std::string text = R"({"token":"t1"})";
  const char* cText = "c";
  const std::optional<std::string> optional = "o";
  const std::optional<std::string> absent;
  // The JSON string is expected without its quotes, as j, and the empty optional as (null).
  DHLogger::log("%@|%@|%s|%@|%@|%@|%@", text, std::string_view("v"), cText, "lit",
                nlohmann::json("j"), optional, absent);
  EXPECT_TRUE(capture.has(R"(KORVU-DH-LOG-{"token":"***"}|v|c|lit|j|o|(null))"));
}

TEST(FormatTest, PlaceholdersRenderTheirArguments) {
  using tavelin::format;
  nlohmann::json obj = {{"a", 1}};
  struct Described {
    std::string description() const { return "described"; }
  };
  // A shared pointer is followed to its object's description(), and an empty one gives (null)
  // instead of being dereferenced.
  auto shared = std::make_shared<Described>();
  std::shared_ptr<Described> none;
  // With "%@" a bool is written as a number, so true gives 1, and a JSON object is written as
  // compact text.
  EXPECT_EQ(format("%@|%@|%@|%@", std::string("s"), 42, true, obj), "s|42|1|{\"a\":1}");
  EXPECT_EQ(format("%d %ld %zd %s", -3, 7L, size_t{9}, "c"), "-3 7 9 c");
  EXPECT_EQ(format("%f|%.2f|%@", 1.5, 2.0 / 3, 0.25), "1.500000|0.67|0.25");
  EXPECT_EQ(format("%@ %@ %@", Described{}, shared, none), "described described (null)");
  EXPECT_EQ(format("%@", nlohmann::json("text")), "text");
  // Arguments and placeholders need not match in number. A placeholder with nothing left gives
  // empty text, so the space before it stays, and a surplus argument is dropped.
  EXPECT_EQ(format("100%% %@"), "100% ");
  EXPECT_EQ(format("%d", 1, 2), "1");
  // An unknown conversion and a lone percent sign at the end are kept as written.
  EXPECT_EQ(format("%q %"), "%q %");
  EXPECT_EQ(format("中文:%@", std::string("值")), "中文:值");
}

TEST(FormatTest, OutOfRangeNumbersAndHugeWidthsAreBounded) {
  using tavelin::format;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string got, want;
  };
  // Converting a double that is out of range to an integer is undefined in C++, so the formatter
  // has to clamp first: to the ends of the 64-bit range, to 0 for negatives under %u, and to 0 for
  // NaN. A width of 3000000000 does not even fit a 32-bit int. After the cap, "%d" with 7 gives 99
  // fill characters and the digit, and "%f" gives "0." plus 100 digits, 102 characters. In
  // "%5.2.1f" the second precision is ignored: "1.00" padded to width 5.
  const Case cases[] = {
      {format("%d", 1e300), "9223372036854775807"},
      {format("%d", -inf), "-9223372036854775808"},
      {format("%d", nan), "0"},
      {format("%u", -5.0), "0"},
      {format("%u", inf), "18446744073709551615"},
      {format("%x", 255.9), "ff"},
      {format("%f|%f", -360.0f, inf), "-360.000000|inf"},
      {format("%d", -2.5), "-2"},
      // Widths and precisions are capped at 100.
      {format("%3000000000d|", 7), std::string(99, ' ') + "7|"},
      {format("%001152880145i", 7), std::string(99, '0') + "7"},
      {format("%.999999999f", 0.5).substr(0, 4), "0.50"},
      {std::to_string(format("%.999999999f", 0.5).size()), "102"},
      {format("%5.2.1f", 1.0), " 1.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, AbsentValuesOfEveryFormRenderAsNull) {
  // A null char pointer has to be caught before it is read as text, since building a std::string
  // from it is undefined.
  const char* text = nullptr;
  std::optional<std::string> none;
  EXPECT_EQ(tavelin::format("%@ %@ %@ %s", nullptr, text, none, nullptr),
            "(null) (null) (null) (null)");
}

TEST(CredentialMaskTest, MasksCredentialValuesEverywhere) {
  struct Case {
    std::string in, want;
  };
  // Three stars replace a value whatever its length. A number gets them without quotes, so masked
  // text need not be valid JSON. Query values end at '&' or at the end of the text, and an
  // unterminated string is masked to the end. In the last row the value of appKey is just "{", and
  // the quote that ends it also opens "token", so the search must go on from that quote and not
  // behind it.
  const Case cases[] = {
      {R"({"appId":"a1","appKey":"K1","token":"T1"})",
       R"({"appId":"a1","appKey":"***","token":"***"})"},
      {R"({"clientToken" : "CT", "aesKey":"k", "aesIV":"v"})",
       R"({"clientToken" : "***", "aesKey":"***", "aesIV":"***"})"},
      // JSON text nested in a string value, one and two levels deep.
      {R"({"action":"CONNECT","body":"{\"appKey\":\"K2\",\"x\":1}"})",
       R"({"action":"CONNECT","body":"{\"appKey\":\"***\",\"x\":1}"})"},
      {R"("{\"b\":\"{\\\"token\\\":\\\"T3\\\"}\"}")",
       R"("{\"b\":\"{\\\"token\\\":\\\"***\\\"}\"}")"},
      // An escaped quote inside a value does not end it.
      {R"({"token":"a\"b","k":"v"})", R"({"token":"***","k":"v"})"},
      // Numbers are masked too; null is left.
      {R"({"appKey":12345,"token":null})", R"({"appKey":***,"token":null})"},
      {"WS-open:wss://h/p?token=abc%2B%3D&x=1", "WS-open:wss://h/p?token=***&x=1"},
      {"url=ws://h/p?a=1&token=zz", "url=ws://h/p?a=1&token=***"},
      // Look-alikes stay.
      {R"({"tokenType":"bearer","mytoken":"m","action":"token"})",
       R"({"tokenType":"bearer","mytoken":"m","action":"token"})"},
      {"no credentials here", "no credentials here"},
      {R"({"appKey":"unterminated)", R"({"appKey":"***)"},
      // A value cut short by the quote that opens the next key (text that is not well-formed
      // JSON) still leaves that key's value to be masked.
      {R"("appKey":"{"token": "T4"})", R"("appKey":"***"token": "***"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tavelin::DHCredentialMask::masked(c.in), c.want) << c.in;
  }
}

TEST(CredentialMaskTest, MasksOnlyFromTheGivenOffset) {
  struct Case {
    std::string in;
    size_t from;
    std::string want;
  };
  // The second pair in the first row starts at index 12, so the first keeps its value.
  // `"token":"a"` is 11 characters long, so offset 11 is its end and 50 lies beyond it; both must
  // leave the text alone and not fail.
  const Case cases[] = {
      {R"("token":"a" "token":"b")", 12, R"("token":"a" "token":"***")"},
      {R"("token":"a")", 0, R"("token":"***")"},
      {R"("token":"a")", 11, R"("token":"a")"},
      {R"("token":"a")", 50, R"("token":"a")"},
      {R"(prefix-?token=abc)", 7, R"(prefix-?token=***)"},
  };
  for (const auto& c : cases) {
    // apply() changes the string in place, so it works on a copy and the table row stays intact
    // for the failure message.
    std::string text = c.in;
    tavelin::DHCredentialMask::apply(text, c.from);
    EXPECT_EQ(text, c.want) << c.in << " from " << c.from;
  }
}

TEST(CredentialMaskTest, LargeRecognitionMessageKeepsItsImageAndHidesTheToken) {
  std::string image(2 * 1024 * 1024, 'A');
  std::string msg = R"({"action":"FACE_RECOGNITION","body":{"image":")" + image +
                    R"(","token":"T"},"appKey":"K"})";
  std::string masked = tavelin::DHCredentialMask::masked(msg);
  EXPECT_EQ(masked.find("\"T\""), std::string::npos);
  EXPECT_EQ(masked.find("\"K\""), std::string::npos);
  // Two values of one character each become three stars, which adds 2 + 2 = 4. With that exact
  // size, no part of the image can have been cut away.
  EXPECT_EQ(masked.size(), msg.size() + 4);
}

// An object released during exit, after the kit's own statics, may still log.
TEST(LoggerExitTest, LoggingFromATaskStillQueuedAtExitDoesNotCrash) {
  // The destructor is the one that logs, so the moment of release decides when the line is
  // written.
  struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() { tavelin::DHLogger::log("destroyed at exit"); }
  };
  // EXPECT_EXIT runs the block in a child process and demands status 0, so a crash in a destructor
  // during exit fails the test without ending the test program. The delay of 60 seconds keeps the
  // task queued when std::exit starts. Static objects such as `held` are destroyed then, which
  // makes it log at that late point.
  EXPECT_EXIT(
      {
        auto loop = platform::RunLoop::create(platform::RunLoop::ClockKind::Real);
        platform::RunLoop::setMain(loop);
        loop->postDelayed(std::chrono::seconds(60),
                          [guard = std::make_shared<LogsWhenDestroyed>()] { (void)guard; });
        static auto held = std::make_shared<LogsWhenDestroyed>();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
