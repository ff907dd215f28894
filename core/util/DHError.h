// The error object of the kit: a domain, an integer code and a description.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Export.h"

namespace tavelin {

struct DHKIT_EXPORT DHError {
  // The platform's URL-loading error domain, used by the signalling client and the widget.
  static constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
  // The RTC view's domain.
  static constexpr const char* kRtcDomain = "rtc异常";

  std::string domain;
  int64_t code = 0;
  std::string message;  // the human-readable description

  // "Error Domain=<domain> Code=<code> \"<message>\"", as log lines show an error.
  std::string description() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + message + "\"";
  }
  bool operator==(const DHError&) const = default;
};

}  // namespace tavelin
