// A scriptable platform::WebSocket for unit tests, and a factory that hands them out.
//
// FakeWebSocket records what its owner does (open, close, frames sent) and lets the test set
// the ready state and raise the listener's callbacks. raise*() calls the listener at once, on
// the calling thread: call them from the main thread, as the run loop would deliver them. Like
// the real socket, sends succeed only while the state is Open, and close() is quiet: it moves the
// state to Closing and stops the raise*() calls from reaching the listener (the test can still
// move the state on with setReadyState()).
//
// FakeWebSocketFactory installs itself as the process-wide WebSocketFactory creator while it
// lives, and keeps every socket it made (strongly), in creation order, with the URLs.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/WebSocket.h"

namespace testsupport {

class FakeWebSocket : public platform::WebSocket {
 public:
  struct Frame {
    bool binary = false;
    std::string text;           // text frames
    std::vector<uint8_t> data;  // binary frames
  };

  explicit FakeWebSocket(std::string url, platform::WebSocketOptions options = {});

  // platform::WebSocket
  const std::string& url() const override { return url_; }
  void setListener(std::weak_ptr<platform::WebSocketListener> listener) override;
  void open() override;
  void close(int64_t code = 1000, const std::string& reason = {}) override;
  bool sendText(std::string text) override;
  bool sendBinary(std::vector<uint8_t> data) override;
  platform::WebSocketReadyState readyState() const override { return state_; }

  // What the owner did.
  const platform::WebSocketOptions& options() const { return options_; }
  int openCalls() const { return openCalls_; }
  int closeCalls() const { return closeCalls_; }
  int64_t closeCode() const { return closeCode_; }
  const std::string& closeReason() const { return closeReason_; }
  const std::vector<Frame>& sent() const { return sent_; }
  // The text frames sent, in order.
  std::vector<std::string> sentTexts() const;
  bool hasListener() const { return !listener_.expired(); }
  void clearSent() { sent_.clear(); }

  // Scripting.
  void setReadyState(platform::WebSocketReadyState state) { state_ = state; }
  void setReadyState(int64_t state) { state_ = static_cast<platform::WebSocketReadyState>(state); }
  // Refuse sends even while Open (the send operation's own failure).
  void setRefuseSends(bool refuse) { refuseSends_ = refuse; }
  // Each sets the state the real socket would have (Open; Closed), then calls the listener if
  // one is attached and close() has not been called.
  void raiseOpened();
  void raiseText(const std::string& text);
  void raiseBinary(const std::vector<uint8_t>& data);
  void raiseFailed(platform::WebSocketError error = {platform::WebSocketError::kConnectionLost,
                                                     "The network connection was lost."});
  void raiseClosed(int64_t code = 1000, const std::string& reason = {}, bool clean = true);

 private:
  std::shared_ptr<platform::WebSocketListener> reachableListener();

  const std::string url_;
  const platform::WebSocketOptions options_;
  std::weak_ptr<platform::WebSocketListener> listener_;
  platform::WebSocketReadyState state_ = platform::WebSocketReadyState::Connecting;
  int openCalls_ = 0;
  int closeCalls_ = 0;
  int64_t closeCode_ = 0;
  std::string closeReason_;
  bool refuseSends_ = false;
  std::vector<Frame> sent_;
};

class FakeWebSocketFactory {
 public:
  FakeWebSocketFactory();   // installs itself
  ~FakeWebSocketFactory();  // restores the real backend
  FakeWebSocketFactory(const FakeWebSocketFactory&) = delete;
  FakeWebSocketFactory& operator=(const FakeWebSocketFactory&) = delete;

  size_t createdCount() const { return sockets_.size(); }
  std::vector<std::string> urls() const;
  // The i-th socket made (0-based), or the latest; null when none.
  std::shared_ptr<FakeWebSocket> socket(size_t index) const;
  std::shared_ptr<FakeWebSocket> last() const;
  // True when someone besides this factory still holds socket `index` (its owner kept it).
  bool heldByOwner(size_t index) const;

 private:
  std::vector<std::shared_ptr<FakeWebSocket>> sockets_;
};

}  // namespace testsupport
