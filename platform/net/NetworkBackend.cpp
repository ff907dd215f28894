// Registers the network pieces (the Beast WebSocket and the curl HTTP client) as the library
// loads.
#include "platform/Backend.h"
#include "platform/net/BeastWebSocket.h"
#include "platform/net/CurlHttpClient.h"

namespace platform::net {
namespace {

[[maybe_unused]] const bool registered = [] {
  // Before any shared HTTP client exists: see Http.cpp.
  CurlHttpClient::globalInit();
  NetworkFactories factories;
  factories.webSocket = [](const std::string& url, const WebSocketOptions& options) {
    return BeastWebSocket::create(url, options);
  };
  factories.httpClient = [] { return CurlHttpClient::create(); };
  Backend::registerNetwork(std::move(factories));
  return true;
}();

}  // namespace
}  // namespace platform::net
