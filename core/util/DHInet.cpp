/*
 * Asks the system resolver for IPv4 addresses and turns the first usable entry into text, folding
 * a resolver failure, a list without a match and a thrown exception alike into an absent result.
 */
#include "core/util/DHInet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace tavelin {

std::optional<std::string> DHInet::getIpFromDomain(const std::optional<std::string>& domain) {
  if (!domain || domain->empty()) return std::string();
  try {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    addrinfo* raw = nullptr;
    if (::getaddrinfo(domain->c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr) {
      return std::nullopt;
    }
    // Takes ownership before the loop, so each return below, and a throw while the string is
    // built, frees the list exactly once.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(raw, &::freeaddrinfo);
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
      return std::string(text);
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tavelin
