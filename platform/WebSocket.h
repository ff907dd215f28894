// The platform's WebSocket client: one socket per URL, text and binary frames, with its
// callbacks delivered on the main run loop.
//
// Threads: create sockets and call every operation on the main thread. Callbacks are posted to
// the run loop that was RunLoop::main() when the socket was created, and run there; a callback
// never runs inside one of the socket's own operations. A socket made with
// WebSocketOptions::deliver lives on the owner's thread instead (see there).
//
// Ownership: the caller owns the socket (std::shared_ptr). The listener is held weakly. Once
// the owner calls close(), drops the socket or clears the listener, no further callback reaches
// the old listener; a socket that is closed or dropped while open sends the server a close
// frame (code 1000 when dropped), so the server is not left with a stale connection.
//
// Sockets are made through WebSocketFactory, which tests replace with a fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Export.h"

namespace platform {

class WebSocket;

// The ready states of a socket, with the numbers the signalling protocol's users see.
enum class WebSocketReadyState : int64_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

// Why a socket failed: a code and a readable description (shown in log lines).
struct DHKIT_EXPORT WebSocketError {
  // Codes follow the platform's URL-loading error domain where one fits.
  static constexpr int64_t kInvalidURL = -1000;
  static constexpr int64_t kTimedOut = -1001;
  static constexpr int64_t kCannotFindHost = -1003;
  static constexpr int64_t kCannotConnectToHost = -1004;
  static constexpr int64_t kConnectionLost = -1005;
  static constexpr int64_t kBadServerResponse = -1011;
  static constexpr int64_t kSecureConnectionFailed = -1200;
  static constexpr int64_t kServerCertificateUntrusted = -1202;
  // An incoming message exceeded WebSocketOptions::maxMessageSize (POSIX EMSGSIZE).
  static constexpr int64_t kMessageTooBig = 40;

  int64_t code = 0;
  std::string description;

  bool operator==(const WebSocketError&) const = default;
};

struct DHKIT_EXPORT WebSocketOptions {
  // A PEM file of extra certificate authorities trusted for wss:// beside the system store
  // (a test CA). Empty: the system store only. Verification is never switched off.
  std::string caFile;
  // Limit for TCP connect, TLS handshake and HTTP upgrade together.
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(60);
  // Largest incoming message accepted; a bigger one fails the socket with kMessageTooBig.
  std::size_t maxMessageSize = 16u * 1024u * 1024u;
  // The subprotocol asked for in the upgrade (Sec-WebSocket-Protocol), such as
  // "janus-protocol". The server must choose it, or the socket fails with kBadServerResponse.
  // Empty: none asked for.
  std::string subprotocol = {};
  // Where the callbacks run. Empty: posted to the main run loop (see above). Otherwise each
  // callback is handed to this function, from the socket's I/O thread, and it must run it
  // later on one thread of the owner's (a library's own signalling thread), the thread that
  // then also makes every call on the socket.
  std::function<void(std::function<void()>)> deliver = {};
};

// Receives a socket's events on the main thread. Every callback is optional.
class DHKIT_EXPORT WebSocketListener {
 public:
  virtual ~WebSocketListener() = default;
  virtual void onWebSocketOpened(WebSocket& /*socket*/) {}
  virtual void onWebSocketText(WebSocket& /*socket*/, const std::string& /*text*/) {}
  // The same text message, handed over for the listener to keep (the socket has no further use
  // for it). The default passes it to onWebSocketText(); a listener that stores the text
  // overrides this to take it without a copy.
  virtual void onWebSocketOwnedText(WebSocket& socket, std::string&& text) {
    onWebSocketText(socket, text);
  }
  virtual void onWebSocketBinary(WebSocket& /*socket*/, const std::vector<uint8_t>& /*data*/) {}
  // The socket could not open, or broke while open. It is closed now; no close callback follows.
  virtual void onWebSocketFailed(WebSocket& /*socket*/, const WebSocketError& /*error*/) {}
  // The server closed the socket. `clean` is true when the closing handshake completed; a close
  // without a status code reports 1005.
  virtual void onWebSocketClosed(WebSocket& /*socket*/, int64_t /*code*/,
                                 const std::string& /*reason*/, bool /*clean*/) {}
};

class DHKIT_EXPORT WebSocket {
 public:
  virtual ~WebSocket() = default;

  virtual const std::string& url() const = 0;
  // Attaches `listener`, replacing any earlier one; an empty pointer detaches.
  virtual void setListener(std::weak_ptr<WebSocketListener> listener) = 0;
  void clearListener() { setListener({}); }

  // Starts connecting (resolve, TCP, TLS for wss://, upgrade). Only the first call counts.
  virtual void open() = 0;
  // Closes the socket quietly: no callback follows. While open, queued frames are sent, then a
  // close frame with `code` and `reason`; while connecting, the attempt is abandoned.
  virtual void close(int64_t code = 1000, const std::string& reason = {}) = 0;
  // Queue one frame; frames go out in the order given. False (and nothing sent) unless open.
  virtual bool sendText(std::string text) = 0;
  virtual bool sendBinary(std::vector<uint8_t> data) = 0;

  // The state as the main thread has seen it: Open from the opened callback on, Closing from
  // close() on, Closed once a failed or closed callback has been delivered or a close finished.
  virtual WebSocketReadyState readyState() const = 0;
};

// The process-wide way to make sockets. The real backend is used unless a test installs a
// creator of its own. Any thread.
class DHKIT_EXPORT WebSocketFactory {
 public:
  using Creator = std::function<std::shared_ptr<WebSocket>(const std::string& url,
                                                           const WebSocketOptions& options)>;

  // A new, unopened socket for `url` with the default options (or `options`).
  static std::shared_ptr<WebSocket> create(const std::string& url);
  static std::shared_ptr<WebSocket> create(const std::string& url, const WebSocketOptions& options);

  // Replaces the creator; an empty one restores the real backend.
  static void setCreator(Creator creator);

  // Options used by create(url); initially WebSocketOptions{}.
  static void setDefaultOptions(WebSocketOptions options);
  static WebSocketOptions defaultOptions();
};

}  // namespace platform
