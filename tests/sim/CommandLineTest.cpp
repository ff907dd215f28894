// The command-line rules both programs share: value forms, switches, checked numbers and the
// one-line reasons.
#include "sim/CommandLine.h"

#include <gtest/gtest.h>

namespace {

using dhsim::CommandLine;
using Kind = CommandLine::Kind;

// Parses argument lists against one set of options and compares either the one-line error or the
// accepted options joined into a string. The joined form shows only names and texts, so converted
// numbers are checked separately at the end. An Integer may equal both of its limits, while a
// Number must be above its lower one: --port takes 0 and --seconds does not.
const CommandLine kLine({{"--help"},
                         {"--verbose"},
                         {"--host", Kind::Text},
                         {"--port", Kind::Integer, 0, 65535},
                         {"--seconds", Kind::Number, 0, 100}});

struct Case {
  std::vector<std::string> args;
  std::string error;   // empty: accepted
  std::string parsed;  // accepted: "name=text" of each option, in order
};

TEST(CommandLineTest, OneSetOfRules) {
  // "-h" is reported under its long name. "nan" needs its own row because every ordered comparison
  // with it is false, so a test for values outside the range would let it through.
  const Case cases[] = {
      {{"--port", "0", "--host=::1", "--verbose"}, "", "--port=0 --host=::1 --verbose="},
      {{"--port=0"}, "", "--port=0"},
      {{"--host="}, "", "--host="},
      {{"-h"}, "", "--help="},
      {{"--seconds", "2.5"}, "", "--seconds=2.5"},
      {{"--bogus"}, "unknown option --bogus", ""},
      {{"bare"}, "unknown option bare", ""},
      {{"--verbose=yes"}, "--verbose takes no value", ""},
      {{"--host"}, "--host needs a value", ""},
      {{"--port", "x"}, "--port needs a whole number from 0 to 65535, not \"x\"", ""},
      {{"--port", "8080x"}, "--port needs a whole number from 0 to 65535, not \"8080x\"", ""},
      {{"--port", " 1"}, "--port needs a whole number from 0 to 65535, not \" 1\"", ""},
      {{"--port=65536"}, "--port needs a whole number from 0 to 65535, not \"65536\"", ""},
      {{"--port", "-1"}, "--port needs a whole number from 0 to 65535, not \"-1\"", ""},
      {{"--seconds", "0"}, "--seconds needs a number above 0 and up to 100, not \"0\"", ""},
      {{"--seconds", "nan"}, "--seconds needs a number above 0 and up to 100, not \"nan\"", ""},
      {{"--seconds", "soon"}, "--seconds needs a number above 0 and up to 100, not \"soon\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto result = kLine.parse(c.args);
    EXPECT_EQ(result.error, c.error);
    std::string parsed;
    // A switch has an empty text and shows up as "--verbose=".
    for (const auto& o : result.options)
      parsed += (parsed.empty() ? "" : " ") + o.name + "=" + o.text;
    // What options holds after a refusal is left open.
    if (c.error.empty()) {
      EXPECT_EQ(parsed, c.parsed);
    }
  }
  auto numbers = kLine.parse({"--port", "443", "--seconds=0.25"});
  ASSERT_EQ(numbers.options.size(), 2u);
  EXPECT_EQ(numbers.options[0].integer, 443);
  // 0.25 has an exact binary form, so plain equality works here.
  EXPECT_EQ(numbers.options[1].number, 0.25);
  EXPECT_EQ(CommandLine::refusal("dh-sim", "unknown option --x"),
            "dh-sim: unknown option --x; see --help");
}

}  // namespace
