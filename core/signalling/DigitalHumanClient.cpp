/*
 * Keeps a WebSocket session going: opens the socket, sends the connect message, pings on a timer
 * and replaces a failed socket. initWebSocket stores its arguments and calls private_socketOpen;
 * from there the socket's callbacks drive the work. Opening starts the heartbeat, and text goes
 * through DHEnvelope to the delegate. A failure, an unexpected close or a missed pong leads to
 * private_reconnect, which drops the socket and schedules private_socketOpen again. The connecting
 * flag spans that wait and the new attempt, so that repeated failure signals do not schedule a
 * second one.
 */
#include "core/signalling/DigitalHumanClient.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>

#include "core/signalling/DHEnvelope.h"
#include "core/util/AES128.h"
#include "core/util/DHJsonUtil.h"
#include "core/util/DHLogger.h"
#include "core/util/DHMemory.h"
#include "core/util/DHUtilTool.h"

namespace tavelin {
namespace {

// The test override of the reconnection delay, in steady-clock ticks; negative when unset.
std::atomic<int64_t> reconnectDelayForTesting{-1};

// Keeps letters, digits and four marks, and writes other bytes as % with two hex digits. For
// example '+' is 0x2B: the high half gives '2', the low half 11 gives 'B', so the result is %2B.
std::string percentEncodeQueryValue(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() + 8);
  // The bytes must be unsigned: a negative char would be invalid for isalnum and would index kHex
  // out of range.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<DigitalHumanClient> DigitalHumanClient::shareManager(bool flag) {
  if (flag) return nullptr;
  // Created once, never destroyed: the process-wide client outlives every session view.
  static std::shared_ptr<DigitalHumanClient>* shared = [] {
    // Plain new, because std::make_shared cannot reach the private constructor.
    auto* p = new std::shared_ptr<DigitalHumanClient>(new DigitalHumanClient());
    (*p)->shared_ = true;
    return p;
  }();
  return *shared;
}

std::shared_ptr<DigitalHumanClient> DigitalHumanClient::create() {
  return std::shared_ptr<DigitalHumanClient>(new DigitalHumanClient());
}

// Cancels no timers: a scheduled timer's closure holds a shared reference to the client, so
// destruction cannot happen while one is pending.
DigitalHumanClient::~DigitalHumanClient() {
  if (webSocket) {
    webSocket->clearListener();
    webSocket->close();
  }
  DHLogger::error("WS-dealloc");
}

void DigitalHumanClient::initWebSocket(const std::string& message,
                                       std::shared_ptr<ClientConfig> config) {
  connectMessage = message;
  clientConfig = std::move(config);
  DHLogger::log("WS-clientConfig: %@", clientConfig);
  // Must be cleared before private_socketOpen, which returns at once while it is set.
  isDestroy = false;
  reconnectCounter = 0;
  private_socketOpen();
}

std::optional<std::string> DigitalHumanClient::private_socketUrl() const {
  std::string url =
      clientConfig ? DHJsonUtil::stringValue(clientConfig->url).value_or("") : std::string();
  if (!clientConfig || !clientConfig->needHandshakeAuth) return url;
  const std::string key =
      clientConfig->aesKey.is_string() ? clientConfig->aesKey.get<std::string>() : "";
  const std::string iv =
      clientConfig->aesIV.is_string() ? clientConfig->aesIV.get<std::string>() : "";
  if (!clientConfig->aesKey.is_string()) return std::nullopt;
  auto token =
      AES128::DHAES128CBC_PKCS5Padding_EncryptStrig(key + DHUtilTool::getTimeStamp(), key, iv);
  if (!token) return std::nullopt;
  std::string flat;
  flat.reserve(token->size());
  for (char c : *token) {
    // The encoder breaks its Base64 into lines; the token has to be one unbroken run before it
    // goes into the URL.
    if (c != '\r' && c != '\n') flat += c;
  }
  return url + "?token=" + percentEncodeQueryValue(flat);
}

void DigitalHumanClient::private_socketOpen() {
  if (isDestroy) return;
  DHLogger::log("WS-------------------------开始连接------------------------");
  // The previous socket is let go before the URL is built, so even a failed token leaves no old
  // socket behind.
  detachSocket();
  auto url = private_socketUrl();
  if (!url) {
    DHLogger::error("WS-handshake token unavailable: aesKey missing or unusable");
    // The listener sees the opening event on this path too, so each attempt begins the same way
    // whether or not a socket gets created.
    if (auto d = delegate.lock()) d->onDigitalHumanClientEvent(DH_WS_OPENING, {});
    handleFailure(DHError{DHError::kURLErrorDomain, platform::WebSocketError::kInvalidURL,
                          "handshake token unavailable"}
                      .description());
    return;
  }
  DHLogger::log("WS-websocketUrl: %@", *url);
  if (auto d = delegate.lock()) d->onDigitalHumanClientEvent(DH_WS_OPENING, {});
  auto socket = platform::WebSocketFactory::create(*url);
  // Stored before open, because the callbacks work through webSocket: onWebSocketOpened sends the
  // connect message with sendMessage, which reads that field.
  replaceSocket(socket);
  socket->setListener(weak_from_this());
  socket->open();
}

std::shared_ptr<platform::WebSocket> DigitalHumanClient::replaceSocket(
    std::shared_ptr<platform::WebSocket> next) {
  std::lock_guard<std::mutex> lock(socketMutex_);
  webSocket.swap(next);
  return next;
}

void DigitalHumanClient::detachSocket() {
  if (!webSocket) return;
  // The callbacks do not check which socket called them, so a late event from the old socket would
  // be taken for one from its successor.
  webSocket->setListener({});
  replaceSocket(nullptr);
}

void DigitalHumanClient::destroy() {
  if (!webSocket) return;
  DHLogger::log("WS-destroy");
  // Sent while webSocket is still set, so the listener can still query the socket's state during
  // this event.
  if (auto d = delegate.lock()) d->onDigitalHumanClientEvent(DH_WS_DESTROY, {});
  // The listener may have called back into us; the socket may already be gone.
  if (auto socket = replaceSocket(nullptr)) {
    // Detached before closing, so that this deliberate close does not reach onWebSocketClosed and
    // start a reconnection.
    socket->setListener({});
    socket->close();
  }
  if (auto t = reconnectTimer.lock()) t->invalidate();
  reconnectTimer.reset();
  // Invalidating the timer also ends the hold its closure has on the client.
  if (auto t = heartTimer.lock()) t->invalidate();
  heartTimer.reset();
}

void DigitalHumanClient::sendMessage(const std::string& text) {
  DHLogger::log("WS-发送: %@", text);
  int64_t state = getWsStatus();
  // Text is dropped with a log line unless the socket is open; nothing is queued for later.
  if (state != 1) {
    DHLogger::error("WS-发送失败, websocket状态：%ld", state);
    return;
  }
  webSocket->sendText(text);
}

void DigitalHumanClient::sendMessageWithBinary(const DHBytes& data) {
  int64_t state = getWsStatus();
  if (state != 1) {
    DHLogger::error("WS-发送失败, websocket状态：%ld", state);
    return;
  }
  webSocket->sendBinary(data);
}

int64_t DigitalHumanClient::getWsStatus() const {
  // The main thread replaces the socket; other threads (the RTC library's) ask for its state,
  // so they take a reference under the lock.
  std::shared_ptr<platform::WebSocket> socket;
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    socket = webSocket;
  }
  return socket ? static_cast<int64_t>(socket->readyState()) : 0;
}

void DigitalHumanClient::onWebSocketOpened(platform::WebSocket&) {
  DHLogger::log("WS-连接成功：%@", connectMessage);
  // Goes out before the heartbeat starts and before DH_WS_OPEN, so whatever the listener sends in
  // answer to that event follows the connect message.
  if (connectMessage) sendMessage(*connectMessage);
  // A successful open restores the full number of attempts for the next drop.
  reconnectCounter = 0;
  connecting = false;
  private_heartBeat();
  if (auto d = delegate.lock()) d->onDigitalHumanClientEvent(DH_WS_OPEN, {});
}

void DigitalHumanClient::onWebSocketFailed(platform::WebSocket&,
                                           const platform::WebSocketError& error) {
  handleFailure(DHError{DHError::kURLErrorDomain, error.code, error.description}.description());
}

void DigitalHumanClient::handleFailure(const std::string& description) {
  DHLogger::error("WS-连接失败: %@", description);
  // Cleared first, otherwise private_reconnect would take the failed attempt for one still running
  // and skip.
  connecting = false;
  private_reconnect();
}

void DigitalHumanClient::onWebSocketClosed(platform::WebSocket&, int64_t code,
                                           const std::string& reason, bool) {
  DHLogger::log("WS-关闭回调:%@ code = %zd", reason, code);
  connecting = false;
  // No socket held means there is nothing to replace, so no reconnection starts.
  if (webSocket) private_reconnect();
}

void DigitalHumanClient::onWebSocketText(platform::WebSocket& socket, const std::string& text) {
  // The one copy of the text: everyone after the client shares it.
  onWebSocketOwnedText(socket, std::string(text));
}

void DigitalHumanClient::onWebSocketOwnedText(platform::WebSocket&, std::string&& text) {
  DHLogger::log("WS-接收数据: %@", text);
  // Read before the move, which leaves text with unspecified contents.
  const size_t size = text.size();
  // The text and its one parse are shared by everyone after the client.
  handleText(DHMessage(std::move(text)));
  DHMemory::afterMessage(size);
}

void DigitalHumanClient::onWebSocketBinary(platform::WebSocket&, const std::vector<uint8_t>& data) {
  DHLogger::log("WS-接收数据: <%zu bytes>", data.size());
  if (auto d = delegate.lock()) d->onMessage(DHMessage(data));
  DHMemory::afterMessage(data.size());
}

void DigitalHumanClient::handleText(const DHMessage& message) {
  DHEnvelope::Classification c = DHEnvelope::classifyDocument(message.document());
  if (c.heartbeat) {
    // A reply without a string requestId clears pong, so the next tick finds a mismatch and
    // reconnects.
    pong = c.heartbeat->requestId;
    auto latency =
        static_cast<int64_t>(std::stod(DHUtilTool::getTimeStamp()) - static_cast<double>(pingTime));
    if (auto d = delegate.lock()) d->onNetworkStatus(latency);
    return;
  }
  if (c.error) {
    DHLogger::error("WS-message code != 0, %@", c.error->message);
    // The delegate is locked afresh for each event, since an earlier callback may have released or
    // replaced the listener. An error does not stop the later steps: the message still reaches
    // onMessage.
    if (auto d = delegate.lock()) d->onDigitalHumanClientEvent(DH_WS_ERROR, *c.error);
  }
  if (c.connect) {
    if (auto d = delegate.lock()) {
      d->onDigitalHumanClientEvent(
          DH_WS_SUCCESS, c.connect->body ? DHEventObject(*c.connect->body) : DHEventObject());
    }
  }
  if (auto d = delegate.lock()) d->onMessage(message);
}

void DigitalHumanClient::private_heartBeat() {
  if (!clientConfig || !clientConfig->heartbeatEnabled) return;
  // Without this, the first tick on the new socket would compare an id sent on the old one.
  ping.reset();
  if (auto t = heartTimer.lock()) t->invalidate();
  auto period = std::chrono::duration_cast<platform::Duration>(
      std::chrono::duration<double>(static_cast<double>(clientConfig->heartbeatIntervalSeconds)));
  // The timer keeps the client alive until it is invalidated.
  heartTimer = platform::RunLoop::main()->schedule(
      period, true, [self = shared_from_this()](platform::Timer&) { self->private_sendPing(); },
      platform::RunLoopMode::Default);
}

// Runs on every heartbeat tick and checks the previous ping before sending the next. With a 5
// second period, ping A sent at 5 s must be answered by 10 s; then ping B goes out, otherwise the
// socket is replaced.
void DigitalHumanClient::private_sendPing() {
  int64_t state = getWsStatus();
  if (state == 3) {
    DHLogger::error("WS-heartbeat-发送失败，socket已经关闭");
    private_reconnect();
    return;
  }
  if (state == 2) {
    DHLogger::error("WS-heartbeat-发送失败，socket正在关闭中");
    return;
  }
  if (state == 0) {
    // Four ticks in the connecting state are tolerated and counted; the fifth reconnects. The
    // count spans ticks and is reset in private_reconnect.
    if (retryCount < 4) {
      DHLogger::error("WS-heartbeat-发送失败，socket连接中");
      ++retryCount;
    } else {
      DHLogger::error("WS-heartbeat-发送失败，socket连接超时");
      private_reconnect();
    }
    return;
  }
  // An empty pong also differs from a set ping, so a first ping left unanswered is caught as well.
  if (ping && ping != pong) {
    DHLogger::error("WS-heartbeat-发送失败, ping/pong不一致：%@ %@", ping, pong);
    private_reconnect();
    return;
  }
  if (state == 1) {
    ping = DHUtilTool::getUuid();
    std::string envelope = DHEnvelope::heartBeatMessage(*ping);
    // Taken before sending, so the latency computed in handleText covers the send as well.
    pingTime = static_cast<int64_t>(std::stod(DHUtilTool::getTimeStamp()));
    sendMessage(envelope);
  }
}

void DigitalHumanClient::setReconnectDelayForTesting(std::optional<platform::Duration> delay) {
  // Negative delays are raised to 0 because -1 is the mark for unset: a delay of -5 ticks is
  // stored as 0.
  reconnectDelayForTesting.store(delay ? std::max<int64_t>(0, delay->count()) : -1);
}

void DigitalHumanClient::private_reconnect() {
  if (connecting) {
    DHLogger::log("WS-reconnect: 重连中，跳过");
    return;
  }
  // Comes before the configuration check, so the broken socket and its heartbeat are gone even
  // when reconnection is disabled.
  destroy();
  if (!clientConfig || !clientConfig->reconnectEnabled) {
    DHLogger::error("WS-重连未开启，连接失败");
    if (auto d = delegate.lock()) {
      d->onDigitalHumanClientEvent(
          DH_WS_ERROR, DHError{DHError::kURLErrorDomain, kWebSocketErrorCode, "websocket error"});
    }
    return;
  }
  connecting = true;
  const int32_t max = clientConfig->maxReconnectTimes;
  // The limit is taken in 32 bits as the configuration holds it: N - 1 attempts for N.
  const int32_t limit = static_cast<int32_t>(static_cast<uint32_t>(max) - 1u);
  // With a maximum of 3 the limit is 2: counters 0 and 1 schedule an attempt, and 2 gives up. A
  // maximum of 1 gives limit 0, so no attempt is made.
  if (max != -1 && reconnectCounter >= limit) {
    DHLogger::error("WS-超过重连次数");
    if (auto t = reconnectTimer.lock()) t->invalidate();
    reconnectTimer.reset();
    if (auto d = delegate.lock()) {
      d->onDigitalHumanClientEvent(DH_WS_ERROR,
                                   DHError{DHError::kURLErrorDomain, kReconnectOvertimeCode,
                                           "websocket reconnect overtime"});
    }
    return;
  }
  DHLogger::log("WS-开启重连");
  ++reconnectCounter;
  retryCount = 0;
  auto delay = std::chrono::duration_cast<platform::Duration>(
      std::chrono::duration<double>(static_cast<double>(clientConfig->reconnectSleepSeconds)));
  // Zero is a valid override and means no wait; only negative values fall back to the
  // configuration.
  if (const int64_t ticks = reconnectDelayForTesting.load(); ticks >= 0) {
    delay = platform::Duration(ticks);
  }
  // One-shot: a further attempt is scheduled only when this one fails and comes back through
  // private_reconnect.
  reconnectTimer = platform::RunLoop::main()->schedule(
      delay, false, [self = shared_from_this()](platform::Timer&) { self->private_socketOpen(); },
      platform::RunLoopMode::Common);
}

}  // namespace tavelin
