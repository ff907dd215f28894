/*
 * Makes sockets with the installed creator if there is one, otherwise with the network backend's
 * function. One mutex guards the two process-wide values, the creator and the default options. The
 * one-argument create() copies the options out under that mutex and then takes the same path as
 * the two-argument form.
 */
#include "platform/WebSocket.h"

#include <mutex>

#include "platform/Backend.h"

namespace platform {
namespace {

std::mutex& webSocketFactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

WebSocketFactory::Creator& webSocketCreatorSlot() {
  static WebSocketFactory::Creator creator;
  return creator;
}

WebSocketOptions& defaultOptionsSlot() {
  static WebSocketOptions options;
  return options;
}

}  // namespace

std::shared_ptr<WebSocket> WebSocketFactory::create(const std::string& url) {
  return create(url, defaultOptions());
}

std::shared_ptr<WebSocket> WebSocketFactory::create(const std::string& url,
                                                    const WebSocketOptions& options) {
  // Copied under the lock but called after it is released: the mutex is not recursive, so a
  // creator that used this factory would otherwise deadlock.
  Creator creator;
  {
    std::lock_guard<std::mutex> lock(webSocketFactoryMutex());
    creator = webSocketCreatorSlot();
  }
  if (creator) return creator(url, options);
  auto make = Backend::network().webSocket;
  // Null when the backend supplies no socket function.
  return make ? make(url, options) : nullptr;
}

void WebSocketFactory::setCreator(Creator creator) {
  std::lock_guard<std::mutex> lock(webSocketFactoryMutex());
  webSocketCreatorSlot() = std::move(creator);
}

void WebSocketFactory::setDefaultOptions(WebSocketOptions options) {
  std::lock_guard<std::mutex> lock(webSocketFactoryMutex());
  defaultOptionsSlot() = std::move(options);
}

WebSocketOptions WebSocketFactory::defaultOptions() {
  std::lock_guard<std::mutex> lock(webSocketFactoryMutex());
  return defaultOptionsSlot();
}

}  // namespace platform
