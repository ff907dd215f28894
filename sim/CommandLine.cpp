/*
 * Turns argument strings into typed options by looking each one up in the flag table given at
 * construction. parse works from left to right and stops at the first problem, with the reason in
 * error and the options accepted so far still in the result, so a caller must look at error first.
 * Two strict converters read the numeric text before its range is checked, and refusal wraps the
 * reason for printing.
 */
#include "sim/CommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace dhsim {
namespace {

std::string numberText(double v) {
  // Whole limits print without a fraction, so 65535.0 reads "65535" while 0.5 reads "0.500000".
  // The 1e15 bound keeps the cast within int64_t.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  return std::to_string(v);
}

bool wholeNumber(const std::string& text, int64_t& out) {
  // strtoll skips leading white space by itself, so " 5" has to be turned away here.
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

bool number(const std::string& text, double& out) {
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

}  // namespace

CommandLine::CommandLine(std::vector<Flag> flags) : flags_(std::move(flags)) {}

std::string CommandLine::refusal(const std::string& program, const std::string& reason) {
  return program + ": " + reason + "; see --help";
}

CommandLine::Result CommandLine::parse(const std::vector<std::string>& args) const {
  Result result;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i] == "-h" ? "--help" : args[i];
    bool hasInline = false;
    std::string value;
    if (name.rfind("--", 0) == 0) {
      // Splits at the first '=', so "--a=b=c" gives the value "b=c".
      auto eq = name.find('=');
      if (eq != std::string::npos) {
        hasInline = true;
        value = name.substr(eq + 1);
        name.erase(eq);
      }
    }
    const Flag* flag = nullptr;
    for (const auto& f : flags_) {
      if (f.name == name) flag = &f;
    }
    if (!flag) {
      result.error = "unknown option " + name;
      return result;
    }
    Option option{name, {}, 0, 0};
    if (flag->kind == Kind::Switch) {
      if (hasInline) {
        result.error = name + " takes no value";
        return result;
      }
      result.options.push_back(std::move(option));
      continue;
    }
    if (!hasInline) {
      if (i + 1 >= args.size()) {
        result.error = name + " needs a value";
        return result;
      }
      // The next argument is taken whatever it looks like, even if it starts with "--".
      value = args[++i];
    }
    option.text = value;
    if (flag->kind == Kind::Integer) {
      if (!wholeNumber(value, option.integer) || option.integer < flag->min ||
          option.integer > flag->max) {
        result.error = name + " needs a whole number from " + numberText(flag->min) + " to " +
                       numberText(flag->max) + ", not \"" + value + "\"";
        return result;
      }
    } else if (flag->kind == Kind::Number) {
      // The lower limit itself is refused here, unlike for Integer.
      if (!number(value, option.number) || !(option.number > flag->min) ||
          option.number > flag->max) {
        result.error = name + " needs a number above " + numberText(flag->min) + " and up to " +
                       numberText(flag->max) + ", not \"" + value + "\"";
        return result;
      }
    }
    result.options.push_back(std::move(option));
  }
  return result;
}

}  // namespace dhsim
