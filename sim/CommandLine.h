// The command-line rules that dh-sim and dh-demo share, so both programs read their flags the
// same way: "--flag value" or "--flag=value"; "-h" is "--help"; a flag that takes no value
// refuses one; a whole number or a number is checked in full and against its range; the first
// problem becomes one line of text for the user ("--queue needs a whole number from 0 to 1000,
// not \"x\"").
//
//   dhsim::CommandLine line({{"--port", dhsim::CommandLine::Kind::Integer, 0, 65535},
//                            {"--verbose"}});
//   auto parsed = line.parse({"--port=8080", "--verbose"});
//   if (!parsed.error.empty()) { /* print "dh-sim: " + error + "; see --help", exit 2 */ }
//
// Any thread; a parser holds only its flag table. The sim depends on nothing of the kit, so the
// demo app reaches this through the dhsim library it links anyway.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dhsim {

class CommandLine {
 public:
  enum class Kind {
    Switch,   // no value
    Text,     // any text
    Integer,  // a whole number from min to max
    Number,   // a number above min and at most max
  };
  struct Flag {
    std::string name;  // "--port"
    Kind kind = Kind::Switch;
    double min = 0;
    double max = 0;
  };
  struct Option {
    std::string name;
    std::string text;  // the value as given (empty for a switch)
    int64_t integer = 0;
    double number = 0;
  };
  struct Result {
    std::vector<Option> options;  // in command-line order
    std::string error;            // not empty: why the arguments are refused
  };

  explicit CommandLine(std::vector<Flag> flags);
  Result parse(const std::vector<std::string>& args) const;

  // The line a program prints for a refused command line: "dh-sim: REASON; see --help".
  static std::string refusal(const std::string& program, const std::string& reason);

 private:
  std::vector<Flag> flags_;
};

}  // namespace dhsim
