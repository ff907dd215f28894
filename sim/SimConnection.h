// One accepted TCP connection of the simulator: TLS handshake when configured, HTTP requests
// (plain GETs answered, upgrades accepted, refused or stalled as the host decides), then the
// WebSocket session with an outgoing queue (one write at a time). Decisions and protocol
// handling belong to the host (SimConnectionHost); the connection only moves bytes.
//
// Threads: everything runs on the simulator's I/O thread, the host's callbacks included.
// Ownership: the host keeps a shared_ptr until the connection reports it has ended; pending
// handlers keep it alive too.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace dhsim {

class SimConnectionHost {
 public:
  enum class Upgrade { Accept, Stall, Unauthorized, Forbidden };
  struct HttpAnswer {
    unsigned status = 404;
    std::string contentType = "text/plain";
    std::string body;
  };

  virtual ~SimConnectionHost() = default;
  virtual Upgrade decideUpgrade(int id, const std::string& target) = 0;
  virtual void onUpgraded(int id, const std::string& target) = 0;
  virtual void onRefused(int id, unsigned status, const std::string& target) = 0;
  virtual void onStalled(int id, const std::string& target) = 0;
  virtual HttpAnswer onHttp(int id, const std::string& method, const std::string& target) = 0;
  virtual void onText(int id, std::string text) = 0;
  virtual void onBinary(int id, std::string bytes) = 0;
  // Called once, when the connection has ended for any reason (see Record::Kind::Closed).
  virtual void onEnded(int id, const std::string& how) = 0;
  virtual void log(const std::string& line) = 0;
};

class SimConnection {
 public:
  virtual ~SimConnection() = default;
  // Creates the connection for an accepted socket; `tls` null for plain connections.
  // The host must outlive every handler of the connection (it owns the I/O context).
  static std::shared_ptr<SimConnection> create(int id, boost::asio::ip::tcp::socket socket,
                                               boost::asio::ssl::context* tls,
                                               SimConnectionHost& host);

  virtual int id() const = 0;
  virtual void start() = 0;
  virtual bool isWebSocket() const = 0;
  // Queued behind earlier frames. Ignored once the connection is closing or has ended.
  virtual void sendText(std::string text) = 0;
  virtual void sendBinary(std::string bytes) = 0;
  virtual void closeClean(uint16_t code) = 0;
  // Ends the connection at once: reset (RST) or a plain TCP close without a close frame.
  virtual void reset() = 0;
  virtual void drop() = 0;
};

}  // namespace dhsim
