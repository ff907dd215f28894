// A bare WebSocket client for the tests, plain or TLS, on Boost.Beast (compiled once, in
// SimClient.cpp, over the stream of TestStream.h). Every blocking operation runs the client's own
// I/O context until it completes or a safety limit passes, so a test never hangs. The
// asynchronous operations instead complete from run(), called on a thread of the caller's.
//
// Threads: one at a time (post() from any). Ownership: the test owns the client; it closes
// nothing by itself.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace testsupport {

// One frame read, or why none was.
struct SimFrame {
  bool ok = false;
  bool text = false;
  std::string data;
  boost::system::error_code ec;
  uint16_t closeCode = 0;  // when ec is websocket::error::closed
  nlohmann::json parsed() const { return nlohmann::json::parse(data, nullptr, false); }
};

class SimClient {
 public:
  // A plain ws:// client.
  SimClient();
  ~SimClient();
  SimClient(const SimClient&) = delete;
  SimClient& operator=(const SimClient&) = delete;

  // Where the following connects go: `address` instead of 127.0.0.1; false (keeping the
  // address) when it is no IP address.
  bool setAddress(const std::string& address);
  // The subprotocol the following upgrades ask for in Sec-WebSocket-Protocol (none if empty).
  void setSubprotocol(const std::string& protocol);

  // Opens TCP to the address (127.0.0.1 unless set) at `port` (+ TLS with SNI and host-name check
  // of `host`) and upgrades to `target`. `status` receives the HTTP status of the upgrade response
  // (101 on success), `error` why it failed.
  bool connect(uint16_t port, const std::string& target, unsigned* status = nullptr,
               boost::system::error_code* error = nullptr, const std::string& host = "127.0.0.1",
               std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Connects TCP and starts the upgrade without waiting for it; pendingFinished() tells whether it
  // has finished.
  void startConnect(uint16_t port, const std::string& target);
  bool pendingFinished();
  // Waits for the started upgrade to finish; its error code.
  boost::system::error_code finishConnect(
      std::chrono::milliseconds limit = std::chrono::seconds(20));

  bool send(const std::string& text, bool binary = false,
            std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool sendJson(const nlohmann::json& value) { return send(value.dump()); }
  SimFrame read(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads frames until a JSON text whose "action" is `action`; skips others.
  std::optional<nlohmann::json> readAction(
      const std::string& action, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends CONNECT with the given body object and returns the CONNECT reply.
  std::optional<nlohmann::json> connectSession(const nlohmann::json& body = {
                                                   {"parameters", nlohmann::json::object()}});
  void close(uint16_t code = 1000);
  // True from a successful upgrade until the connection closes or fails.
  bool isOpen() const;
  // Closes the TCP connection without a closing handshake; pending operations end with errors.
  void abort();

  // Asynchronous use, after a connect, instead of the blocking calls: `done` is called from
  // run(). One read and one send may be pending at a time.
  void asyncRead(std::function<void(SimFrame)> done);
  void asyncSend(std::string text, std::function<void(bool ok)> done, bool binary = false);
  // Calls `fn` from run(); callable from any thread.
  void post(std::function<void()> fn);
  // Runs the client's I/O until no operation is pending.
  void run();

 protected:
  // A wss:// client trusting only the CA in `caFile` (the system store is not used).
  SimClient(bool tls, const std::string& caFile);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

class TlsSimClient : public SimClient {
 public:
  explicit TlsSimClient(const std::string& caFile = "") : SimClient(true, caFile) {}
};

struct HttpResult {
  bool ok = false;
  unsigned status = 0;
  std::string contentType;
  std::string body;
};

// One plain HTTP GET of `target` from 127.0.0.1:`port`.
HttpResult httpGet(uint16_t port, const std::string& target);

}  // namespace testsupport
