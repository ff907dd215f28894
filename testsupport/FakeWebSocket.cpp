/*
 * Stands in for the network in tests: the owner's calls are recorded as counters and frames, while
 * the test's raise calls reach the listener through one gate, reachableListener(). Both sides
 * share state_, which the raises move on and the sends check, so a test opens the socket before it
 * expects frames. The factory's creator hook appends each new socket to the list its lookups read.
 */
#include "testsupport/FakeWebSocket.h"

namespace testsupport {

using platform::WebSocketReadyState;

FakeWebSocket::FakeWebSocket(std::string url, platform::WebSocketOptions options)
    : url_(std::move(url)), options_(std::move(options)) {}

void FakeWebSocket::setListener(std::weak_ptr<platform::WebSocketListener> listener) {
  listener_ = std::move(listener);
}

void FakeWebSocket::open() { ++openCalls_; }

// Keeps only the latest code and reason. A socket already Closed stays Closed rather than going
// back to Closing.
void FakeWebSocket::close(int64_t code, const std::string& reason) {
  ++closeCalls_;
  closeCode_ = code;
  closeReason_ = reason;
  if (state_ != WebSocketReadyState::Closed) state_ = WebSocketReadyState::Closing;
}

bool FakeWebSocket::sendText(std::string text) {
  if (state_ != WebSocketReadyState::Open || refuseSends_) return false;
  sent_.push_back(Frame{false, std::move(text), {}});
  return true;
}

bool FakeWebSocket::sendBinary(std::vector<uint8_t> data) {
  if (state_ != WebSocketReadyState::Open || refuseSends_) return false;
  sent_.push_back(Frame{true, {}, std::move(data)});
  return true;
}

std::vector<std::string> FakeWebSocket::sentTexts() const {
  std::vector<std::string> texts;
  for (const auto& frame : sent_) {
    if (!frame.binary) texts.push_back(frame.text);
  }
  return texts;
}

// closeCalls_ never returns to zero, so one close() silences the socket for good. The locked
// pointer also keeps the listener alive through the callback.
std::shared_ptr<platform::WebSocketListener> FakeWebSocket::reachableListener() {
  if (closeCalls_ > 0) return nullptr;
  return listener_.lock();
}

void FakeWebSocket::raiseOpened() {
  state_ = WebSocketReadyState::Open;
  if (auto listener = reachableListener()) listener->onWebSocketOpened(*this);
}

void FakeWebSocket::raiseText(const std::string& text) {
  if (auto listener = reachableListener()) listener->onWebSocketText(*this, text);
}

void FakeWebSocket::raiseBinary(const std::vector<uint8_t>& data) {
  if (auto listener = reachableListener()) listener->onWebSocketBinary(*this, data);
}

void FakeWebSocket::raiseFailed(platform::WebSocketError error) {
  // Set before the callback, so a listener that reads readyState() already sees Closed.
  state_ = WebSocketReadyState::Closed;
  if (auto listener = reachableListener()) listener->onWebSocketFailed(*this, error);
}

void FakeWebSocket::raiseClosed(int64_t code, const std::string& reason, bool clean) {
  state_ = WebSocketReadyState::Closed;
  if (auto listener = reachableListener()) listener->onWebSocketClosed(*this, code, reason, clean);
}

FakeWebSocketFactory::FakeWebSocketFactory() {
  // The creator holds a bare `this`, so the destructor has to clear it.
  platform::WebSocketFactory::setCreator(
      [this](const std::string& url, const platform::WebSocketOptions& options) {
        auto socket = std::make_shared<FakeWebSocket>(url, options);
        sockets_.push_back(socket);
        return socket;
      });
}

FakeWebSocketFactory::~FakeWebSocketFactory() { platform::WebSocketFactory::setCreator({}); }

std::vector<std::string> FakeWebSocketFactory::urls() const {
  std::vector<std::string> urls;
  for (const auto& socket : sockets_) urls.push_back(socket->url());
  return urls;
}

std::shared_ptr<FakeWebSocket> FakeWebSocketFactory::socket(size_t index) const {
  return index < sockets_.size() ? sockets_[index] : nullptr;
}

std::shared_ptr<FakeWebSocket> FakeWebSocketFactory::last() const {
  return sockets_.empty() ? nullptr : sockets_.back();
}

bool FakeWebSocketFactory::heldByOwner(size_t index) const {
  // One reference is the list's own. A pointer the test keeps from socket() or last() counts too.
  return index < sockets_.size() && sockets_[index].use_count() > 1;
}

}  // namespace testsupport
