// The log formatter: any format text with arguments of every kind, also through the logger
// (which masks each line).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/DHError.h"
#include "core/util/DHFormat.h"
#include "core/util/DHJsonUtil.h"
#include "core/util/DHLogger.h"

using tavelin::FormatArg;

namespace {

enum class Color { Red = -3, Blue = 7 };

// Known fault, fixed on another branch: every floating-point argument is converted to 64-bit
// integers, which is undefined for values out of their range (negative ones included for the
// unsigned form, infinities and NaN). Only doubles in [0, 2^63) reach the formatter here.
double safeDouble(FuzzedDataProvider& in) {
  double d = in.ConsumeFloatingPoint<double>();
  if (!(d >= 0.0 && d < 9.2e18)) d = in.ConsumeProbability<double>() * 1e6;
  return d;
}

// Known fault, fixed on another branch: a huge width or precision costs seconds of CPU per
// line. Formats with a run of more than three digits are left out.
bool hasHugeWidth(std::string_view format) {
  int run = 0;
  for (char c : format) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run > 3) return true;
  }
  return false;
}

FormatArg consumeArg(FuzzedDataProvider& in) {
  using tavelin::detail::toArg;
  switch (in.ConsumeIntegralInRange(0, 13)) {
    case 0:
      return toArg(in.ConsumeBool());
    case 1:
      return toArg(in.ConsumeIntegral<int32_t>());
    case 2:
      return toArg(in.ConsumeIntegral<int64_t>());
    case 3:
      return toArg(in.ConsumeIntegral<uint64_t>());
    case 4:
      return toArg(in.ConsumeIntegral<uint8_t>());
    case 5:
      return toArg(in.ConsumeBool() ? Color::Red : Color::Blue);
    case 6:
      return toArg(safeDouble(in));
    case 7:
      return toArg(static_cast<float>(safeDouble(in)));
    case 8:
      return toArg(in.ConsumeRandomLengthString(32));
    case 9:
      return toArg(tavelin::Json::parse(in.ConsumeRandomLengthString(32), nullptr, false));
    case 10: {
      std::optional<std::string> o;
      if (in.ConsumeBool()) o = in.ConsumeRandomLengthString(16);
      return toArg(o);
    }
    case 11:
      return toArg(static_cast<const char*>(nullptr));
    case 12:
      return toArg(tavelin::DHError{"domain", in.ConsumeIntegral<int64_t>(),
                                    in.ConsumeRandomLengthString(16)});
    default: {
      std::shared_ptr<std::string> p;
      if (in.ConsumeBool()) p = std::make_shared<std::string>(in.ConsumeRandomLengthString(16));
      return toArg(p);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavelin::DHLogger::setConsoleSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string format = in.ConsumeRandomLengthString(256);
  if (hasHugeWidth(format)) return 0;
  std::vector<FormatArg> args;
  while (in.remaining_bytes() > 0 && args.size() < 12) args.push_back(consumeArg(in));

  const std::string out = tavelin::formatArgs(format, args);
  // Text without placeholders comes out as it is.
  if (format.find('%') == std::string::npos && out != format) abort();

  // The typed front end and the logger with one argument of each kind.
  const double d = safeDouble(in);
  const std::optional<int> absent;
  const std::string s = args.empty() || args[0].kind != FormatArg::Kind::Text ? "" : args[0].text;
  (void)tavelin::format(format, true, -5, 7u, d, s, "c", std::string_view("v"), tavelin::Json(s),
                        absent, Color::Blue, nullptr);
  tavelin::DHLogger::log(format, s, d, 42, tavelin::Json::array({s, 1}));
  tavelin::DHLogger::error(format, tavelin::DHError{"d", 1, s});
  (void)tavelin::describe(d);
  (void)tavelin::describe(static_cast<int64_t>(args.size()));
  return 0;
}
