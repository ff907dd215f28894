// Registers the network pieces (the Beast WebSocket and the curl HTTP client) as the library
// loads, and hands the main loop the sockets' I/O to serve.
#if defined(__SANITIZE_THREAD__)
// Asio uses std::atomic_thread_fence, which ThreadSanitizer does not model; GCC warns about
// every use in the headers.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "platform/Backend.h"
#include "platform/net/BeastWebSocket.h"
#include "platform/net/CurlHttpClient.h"
#include "platform/net/MainIo.h"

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
  // The main loop serves the sockets' I/O itself (where no UI toolkit's events are installed).
  RunLoop::setMainIo(MainIo::source());
  return true;
}();

}  // namespace
}  // namespace platform::net
