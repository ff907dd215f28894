// Builds multipart form-data bodies. Stateless; class-level operations only; any thread.
//
// Each entry of the map becomes one part, in the map's own order:
//   "------" B CRLF
//   "Content-Disposition: form-data; name=\"" key "\"" CRLF
//   "Content-Type: video/mp4" CRLF CRLF
//   value CRLF
// followed by "------" B "--" CRLF. A string value is written as its UTF-8 bytes, a binary
// value (Json::binary) as its raw bytes, anything else as nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/DHFormat.h"
#include "core/util/DHJsonUtil.h"
#include "platform/Export.h"

namespace tavelin {

class DHKIT_EXPORT DHFormData {
 public:
  // The body for `params` (a JSON object; anything else counts as empty) with boundary text B.
  static std::vector<uint8_t> initWithNSDictionary(const Json& params, const std::string& boundary);

  // Formats the text (conversions as in DHFormat.h) and appends its bytes to `data`.
  template <typename... Args>
  static void append(std::vector<uint8_t>& data, std::string_view format, const Args&... args) {
    appendBytes(data, tavelin::format(format, args...));
  }

  static void appendBytes(std::vector<uint8_t>& data, std::string_view bytes) {
    data.insert(data.end(), bytes.begin(), bytes.end());
  }
};

}  // namespace tavelin
