/*
 * Exchanges JSON messages with a Janus endpoint over a loopback WebSocket. After connect(), one
 * I/O thread does the socket work: sends are posted to it and queued, and received messages are
 * parsed there and posted to the run loop. The outgoing queue and read buffer therefore belong to
 * the I/O thread, while the message list belongs to the loop, where request() looks for its
 * answer.
 */
#include "testsupport/SimMediaClient.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace simtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct JanusTestClient::Io {
  explicit Io(JanusTestClient& owner) : owner(owner) {}

  // Re-arms itself after each message. An error ends the chain, which lets io.run() return.
  void read() {
    ws.async_read(buffer, [this](beast::error_code ec, size_t) {
      if (ec) return;
      // With exceptions off, malformed text gives a discarded value instead of throwing on the I/O
      // thread.
      json msg = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      buffer.consume(buffer.size());
      owner.received(std::move(msg));
      read();
    });
  }
  void writeNext() {
    ws.text(true);
    // The front string stays queued until its write completes, since the buffer refers to it;
    // push_back on a deque does not move it.
    ws.async_write(asio::buffer(out.front()), [this](beast::error_code ec, size_t) {
      if (ec) return;
      out.pop_front();
      if (!out.empty()) writeNext();
    });
  }

  JanusTestClient& owner;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
  beast::flat_buffer buffer;
  std::deque<std::string> out;
  std::thread thread;
};

JanusTestClient::JanusTestClient(std::shared_ptr<platform::RunLoop> loop)
    : loop_(std::move(loop)), io_(std::make_unique<Io>(*this)) {}

JanusTestClient::~JanusTestClient() { close(); }

bool JanusTestClient::connect(uint16_t port) {
  beast::error_code ec;
  io_->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  io_->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::sec_websocket_protocol, "janus-protocol");
  }));
  io_->ws.handshake("127.0.0.1", "/janus", ec);
  if (ec) return false;
  // Started before the thread, so run() finds pending work and does not return at once.
  io_->read();
  io_->thread = std::thread([io = io_.get()] { io->io.run(); });
  return true;
}

void JanusTestClient::close() {
  // Makes a second close(), or one without a connection, do nothing.
  if (!io_->thread.joinable()) return;
  asio::post(io_->io, [io = io_.get()] {
    beast::error_code ignored;
    io->ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    io->ws.next_layer().close(ignored);
  });
  io_->thread.join();
}

void JanusTestClient::send(json msg) {
  if (!msg.contains("transaction")) msg["transaction"] = "t" + std::to_string(++tx_);
  asio::post(io_->io, [io = io_.get(), text = msg.dump()] {
    io->out.push_back(text);
    // A size of 1 means no write is in progress. With two quick sends, the first starts writing
    // and the second is picked up by writeNext's handler.
    if (io->out.size() == 1) io->writeNext();
  });
}

std::optional<json> JanusTestClient::request(json msg, const std::string& janus) {
  std::string tx = "t" + std::to_string(++tx_);
  msg["transaction"] = tx;
  size_t from = messages_.size();
  send(msg);
  std::optional<json> found;
  loop_->runUntil([&] {
    for (size_t i = from; i < messages_.size(); ++i) {
      const json& m = messages_[i];
      // Other replies to the same transaction, such as an "ack" while waiting for "event", are
      // passed over; "error" ends the wait too.
      if (m.value("transaction", "") == tx &&
          (m.value("janus", "") == janus || m.value("janus", "") == "error")) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

// I/O thread: the message goes to the loop.
void JanusTestClient::received(json msg) {
  loop_->post([this, msg = std::move(msg)] {
    messages_.push_back(msg);
    if (onMessage) onMessage(msg);
  });
}

}  // namespace simtest
