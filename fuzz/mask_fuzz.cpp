// The credential mask: log-line text built around a secret in every place the kit logs one (a
// credential key's value at any nesting of JSON text inside strings, compact or indented, and
// a "token=" URL parameter). No secret may survive masking. Raw input is masked too.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/util/DHCredentialMask.h"
#include "core/util/DHJsonUtil.h"

using tavelin::DHCredentialMask;
using tavelin::Json;

namespace {

constexpr const char* kKeys[] = {"appKey", "token", "clientToken", "aesKey", "aesIV"};

struct Builder {
  FuzzedDataProvider& in;
  std::string secret;
  int placed = 0;

  std::string dump(const Json& value) {
    return value.dump(in.ConsumeBool() ? -1 : 2, ' ', false, Json::error_handler_t::replace);
  }
  std::string urlWithToken() {
    ++placed;
    return "wss://host/path?" + std::string(in.ConsumeBool() ? "a=1&" : "") + "token=" + secret +
           (in.ConsumeBool() ? "&b=2" : "");
  }
  Json value(int depth) {
    switch (depth > 3 ? 0 : in.ConsumeIntegralInRange(0, 5)) {
      case 0:
        return in.ConsumeRandomLengthString(12);
      case 1:
        return in.ConsumeIntegral<int32_t>();
      case 2:
        return urlWithToken();
      case 3:  // JSON text nested in a string
        return dump(object(depth + 1));
      case 4: {
        Json a = Json::array();
        for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default:
        return object(depth + 1);
    }
  }
  Json object(int depth) {
    Json o = Json::object();
    for (int i = in.ConsumeIntegralInRange(1, 4); i > 0 && in.remaining_bytes() > 0; --i) {
      if (in.ConsumeBool()) {
        ++placed;
        o[kKeys[in.ConsumeIntegralInRange(0, 4)]] = secret;
      } else {
        o[in.ConsumeRandomLengthString(10)] = value(depth);
      }
    }
    return o;
  }
};

size_t occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string before = raw;
    const bool changed = DHCredentialMask::apply(raw);
    if (changed == (raw == before) && before.find("***") == std::string::npos) abort();
  }

  FuzzedDataProvider in(data, size);
  // The secret: letters and digits, as credentials are.
  std::string secret = "Sk";
  for (int n = in.ConsumeIntegralInRange(4, 24); n > 0; --n) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    secret += kAlphabet[in.ConsumeIntegralInRange<size_t>(0, sizeof kAlphabet - 2)];
  }
  Builder b{in, secret};
  Json top = b.object(0);
  std::string line = in.ConsumeRandomLengthString(16) + b.dump(top);
  if (in.ConsumeBool()) line += " url:" + b.urlWithToken();
  line += in.ConsumeRemainingBytesAsString();
  // Only lines where every copy of the secret is one the builder placed are checked (fuzzed
  // filler may spell the secret out by chance).
  if (occurrences(line, secret) != static_cast<size_t>(b.placed)) return 0;
  const std::string masked = DHCredentialMask::masked(line);
  if (masked.find(secret) != std::string::npos) {
    fprintf(stderr, "secret survived:\n%s\n%s\n", line.c_str(), masked.c_str());
    abort();
  }
  return 0;
}
