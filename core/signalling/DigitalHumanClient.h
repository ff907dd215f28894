// The signalling client: one WebSocket to the service, the CONNECT message sent first on every
// socket it opens, text and binary messages, classification of what arrives, a heartbeat and
// reconnection. One client per process (shareManager); its one listener is the session view that
// logged in last.
//
// Main thread only: the socket's callbacks and both timers are delivered on the main run loop.
// The client owns its socket and configuration; the listener and the timers are held weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/signalling/ClientConfig.h"
#include "core/util/DHEventObject.h"
#include "platform/Export.h"
#include "platform/RunLoop.h"
#include "platform/WebSocket.h"

namespace tavelin {

// Client events.
enum DigitalHumanClientEvent : int32_t {
  DH_WS_SUCCESS = 0,  // a connect reply arrived; obj: its "body" value, or absent
  DH_WS_DESTROY = 1,  // the current socket is about to be closed; obj absent
  DH_WS_ERROR = 2,    // an error envelope arrived, or reconnection gave up; obj: the error
  DH_WS_OPENING = 3,  // a socket is about to be opened; obj absent
  DH_WS_OPEN = 4,     // the socket opened and the CONNECT message was handed to it; obj absent
};

class DHKIT_EXPORT DigitalHumanClientDelegate {
 public:
  virtual ~DigitalHumanClientDelegate() = default;
  virtual void onDigitalHumanClientEvent(int32_t event, const DHEventObject& obj) = 0;
  // The message exactly as received: a text frame's text or a binary frame's bytes.
  virtual void onMessage(const DHMessage& message) = 0;
  // Milliseconds from the last heartbeat sent to its reply. Optional.
  virtual void onNetworkStatus(int64_t latency) { (void)latency; }
};

class DHKIT_EXPORT DigitalHumanClient : public std::enable_shared_from_this<DigitalHumanClient>,
                                        public platform::WebSocketListener {
 public:
  static constexpr int64_t kReconnectOvertimeCode = 15001;
  static constexpr int64_t kWebSocketErrorCode = 15002;

  // flag false: the process-wide client, created once on first use (thread-safe).
  // flag true: absent; creates nothing.
  static std::shared_ptr<DigitalHumanClient> shareManager(bool flag);
  // A separate client, for tests. Logs "WS-dealloc" when destroyed.
  static std::shared_ptr<DigitalHumanClient> create();
  ~DigitalHumanClient() override;

  void initWebSocket(const std::string& connectMessage, std::shared_ptr<ClientConfig> config);
  void destroy();
  void sendMessage(const std::string& text);
  void sendMessageWithBinary(const DHBytes& data);
  // Ready state of the current socket: 0 connecting, 1 open, 2 closing, 3 closed; 0 without one.
  // Any thread.
  int64_t getWsStatus() const;

  // For tests: while set, every client waits `delay` before a reconnection attempt instead of
  // its configuration's reconnectSleepSeconds (which the cloud view fixes at 3 seconds); unset
  // (the default) restores that. Process-wide; any thread.
  static void setReconnectDelayForTesting(std::optional<platform::Duration> delay);

  // Fields (main thread). `webSocket` is replaced only under socketMutex_.
  std::shared_ptr<platform::WebSocket> webSocket;
  std::weak_ptr<platform::Timer> reconnectTimer;
  std::weak_ptr<platform::Timer> heartTimer;
  bool connecting = false;
  int64_t reconnectCounter = 0;
  int32_t retryCount = 0;
  std::optional<std::string> ping;
  std::optional<std::string> pong;
  int64_t pingTime = 0;
  std::optional<std::string> connectMessage;
  std::shared_ptr<ClientConfig> clientConfig;
  std::weak_ptr<DigitalHumanClientDelegate> delegate;
  bool isDestroy = false;

  void private_socketOpen();
  void private_reconnect();
  void private_heartBeat();
  void private_sendPing();

  // The socket URL for the current configuration: the configured URL, with the handshake token
  // when one is required. Absent when a required token cannot be made.
  std::optional<std::string> private_socketUrl() const;

  // platform::WebSocketListener, delivered on the main run loop.
  void onWebSocketOpened(platform::WebSocket& socket) override;
  void onWebSocketText(platform::WebSocket& socket, const std::string& text) override;
  void onWebSocketOwnedText(platform::WebSocket& socket, std::string&& text) override;
  void onWebSocketBinary(platform::WebSocket& socket, const std::vector<uint8_t>& data) override;
  void onWebSocketFailed(platform::WebSocket& socket,
                         const platform::WebSocketError& error) override;
  void onWebSocketClosed(platform::WebSocket& socket, int64_t code, const std::string& reason,
                         bool clean) override;

 private:
  DigitalHumanClient() = default;
  void detachSocket();
  // Swaps `webSocket` under socketMutex_ and returns the previous socket, released by the caller
  // outside the lock.
  std::shared_ptr<platform::WebSocket> replaceSocket(std::shared_ptr<platform::WebSocket> next);
  void handleText(const DHMessage& message);
  void handleFailure(const std::string& description);
  bool shared_ = false;
  mutable std::mutex socketMutex_;
};

}  // namespace tavelin
