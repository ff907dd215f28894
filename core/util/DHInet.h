// Host-name resolution to IPv4. Class-level only; any thread; blocks until the resolver answers.
#pragma once

#include <optional>
#include <string>

#include "platform/Export.h"

namespace tavelin {

class DHKIT_EXPORT DHInet {
 public:
  DHInet() = delete;
  // The first IPv4 address of `domain` in dotted-decimal form. The empty string for an absent
  // or empty argument; absent when the name does not resolve. A dotted-decimal address
  // resolves to itself.
  static std::optional<std::string> getIpFromDomain(const std::optional<std::string>& domain);
};

}  // namespace tavelin
