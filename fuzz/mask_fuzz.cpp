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

// Fuzzed filler text never holds the letter S, with which every secret starts, so the only
// copies of the secret in a line are the ones the builder placed.
std::string withoutS(std::string text) {
  std::erase(text, 'S');
  return text;
}

struct Builder {
  FuzzedDataProvider& in;
  std::string secret;

  std::string filler(size_t max) { return withoutS(in.ConsumeRandomLengthString(max)); }

  std::string dump(const Json& value) {
    return value.dump(in.ConsumeBool() ? -1 : 2, ' ', false, Json::error_handler_t::replace);
  }
  std::string urlWithToken() {
    return "wss://host/path?" + std::string(in.ConsumeBool() ? "a=1&" : "") + "token=" + secret +
           (in.ConsumeBool() ? "&b=2" : "");
  }
  Json value(int depth) {
    switch (depth > 3 ? 0 : in.ConsumeIntegralInRange(0, 5)) {
      case 0:
        return filler(12);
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
        o[kKeys[in.ConsumeIntegralInRange(0, 4)]] = secret;
      } else {
        o[filler(10)] = value(depth);
      }
    }
    return o;
  }
};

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
  std::string line = b.filler(16) + b.dump(top);
  if (in.ConsumeBool()) line += " url:" + b.urlWithToken();
  line += withoutS(in.ConsumeRemainingBytesAsString());
  const std::string masked = DHCredentialMask::masked(line);
  if (masked.find(secret) != std::string::npos) {
    fprintf(stderr, "secret survived:\n%s\n%s\n", line.c_str(), masked.c_str());
    abort();
  }
  return 0;
}
