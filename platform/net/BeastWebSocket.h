// The real WebSocket backend: ws:// and wss:// on Boost.Beast, Asio and OpenSSL.
//
// The network work runs on the main thread: the main loop serves the sockets' Asio context
// (MainIo) between its tasks and sleeps in it, so a send goes out from the call itself and a
// received frame completes on the main thread. Where the main loop waits on a UI toolkit's
// events instead (RunLoop::mainServesIo() false when the socket is made), one I/O thread shared
// by every such socket does the work. This object is the main-thread face of a socket; its I/O
// side lives in a Core that pending operations keep alive (std::shared_ptr), so dropping the
// socket while I/O is in flight is safe: the Core closes the connection quietly and goes away
// when it is done.
//
// Threads: main thread, like platform::WebSocket. Made through WebSocketFactory or create().
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/WebSocket.h"

namespace platform {
class RunLoop;
}

namespace platform::net {

class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  static std::shared_ptr<BeastWebSocket> create(const std::string& url,
                                                const WebSocketOptions& options = {});
  ~BeastWebSocket() override;
  BeastWebSocket(const BeastWebSocket&) = delete;
  BeastWebSocket& operator=(const BeastWebSocket&) = delete;

  const std::string& url() const override { return url_; }
  void setListener(std::weak_ptr<WebSocketListener> listener) override;
  void open() override;
  void close(int64_t code = 1000, const std::string& reason = {}) override;
  bool sendText(std::string text) override;
  bool sendBinary(std::vector<uint8_t> data) override;
  WebSocketReadyState readyState() const override { return state_.load(); }

  // The I/O side and what it reports; defined in the .cpp file.
  class Core;
  struct Event;

 private:
  BeastWebSocket(std::string url, WebSocketOptions options);
  // Runs on the main loop for each event the Core posts.
  void deliver(Event& event);

  const std::string url_;
  const WebSocketOptions options_;
  const std::shared_ptr<RunLoop> loop_;
  std::weak_ptr<WebSocketListener> listener_;
  std::shared_ptr<Core> core_;
  std::atomic<WebSocketReadyState> state_{WebSocketReadyState::Connecting};
  // Set by close(): from then on nothing reaches the listener.
  bool quiet_ = false;
};

}  // namespace platform::net
