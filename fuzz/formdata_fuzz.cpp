// Form data: a body for any map of text, binary and other values, checked part by part.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/util/DHFormData.h"

using tavelin::DHFormData;
using tavelin::Json;

// Builds a JSON object or array of up to 16 random values, has DHFormData turn it into a body, and
// aborts unless that body equals, byte for byte, the one assembled here piece by piece. The
// boundary drawn first goes into both.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string boundary = in.ConsumeRandomLengthString(40);
  Json params = in.ConsumeBool() ? Json::object() : Json::array();
  // A repeated key overwrites its entry and leaves size() unchanged, so in that case it is the
  // shrinking input that ends the loop.
  while (in.remaining_bytes() > 0 && params.size() < 16) {
    const std::string key = in.ConsumeRandomLengthString(16);
    Json value;
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0:
        value = in.ConsumeRandomLengthString(64);
        break;
      case 1: {
        const std::string raw = in.ConsumeRandomLengthString(64);
        value = Json::binary(std::vector<uint8_t>(raw.begin(), raw.end()));
        break;
      }
      case 2:
        value = in.ConsumeIntegral<int64_t>();
        break;
      case 3:
        value = Json::object({{"k", in.ConsumeRandomLengthString(8)}});
        break;
      default:
        break;  // null
    }
    if (params.is_object()) {
      params[key] = value;
    } else {
      params.push_back(value);
    }
  }

  const std::vector<uint8_t> body = DHFormData::initWithNSDictionary(params, boundary);
  // The body is exactly the parts of the map's entries in order, then the closing line.
  std::string want;
  // An array adds no parts, so its expected body is the closing line alone: for boundary "x" that
  // is "------x--" and a line break.
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) {
      want += "------" + boundary + "\r\n";
      want += "Content-Disposition: form-data; name=\"" + key + "\"\r\n";
      want += "Content-Type: video/mp4\r\n\r\n";
      // Numbers, nested objects and null pass neither test, so their part has its headers and an
      // empty content.
      if (value.is_string()) want += value.get<std::string>();
      if (value.is_binary()) want.append(value.get_binary().begin(), value.get_binary().end());
      want += "\r\n";
    }
  }
  want += "------" + boundary + "--\r\n";
  if (std::string(body.begin(), body.end()) != want) abort();

  std::vector<uint8_t> appended;
  DHFormData::append(appended, "%@=%d;", boundary, static_cast<int>(params.size()));
  return 0;
}
