#include "sim/SimConnection.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <deque>
#include <optional>

#include "sim/Simulator.h"

namespace dhsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

template <class Next>
class Connection : public SimConnection, public std::enable_shared_from_this<Connection<Next>> {
  static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

 public:
  // The host is kept by reference and must outlive the connection. Reading can't begin here,
  // because shared_from_this() needs an owning shared_ptr first; hence the separate start().
  Connection(int id, tcp::socket socket, asio::ssl::context* tls, SimConnectionHost& host)
      : id_(id), ws_(makeStream(std::move(socket), tls)), host_(host) {}

  int id() const override { return id_; }
  bool isWebSocket() const override { return upgraded_; }

  void start() override {
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (ec) return self->end("error tls " + ec.message());
                                         self->readRequest();
                                       });
    } else {
      readRequest();
    }
  }

  void sendText(std::string text) override { enqueue(Out{Out::Text, std::move(text), 0}); }
  void sendBinary(std::string bytes) override { enqueue(Out{Out::Binary, std::move(bytes), 0}); }
  void closeClean(uint16_t code) override { enqueue(Out{Out::Close, {}, code}); }

  void reset() override {
    if (ended_) return;
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
    end("local reset");
  }

  void drop() override {
    if (ended_) return;
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    end("local drop");
  }

 private:
  struct Out {
    enum Kind { Text, Binary, Close } kind;
    std::string data;
    uint16_t code;
  };

  static Next makeStream(tcp::socket socket, asio::ssl::context* tls) {
    if constexpr (kTls) {
      return Next(std::move(socket), *tls);
    } else {
      (void)tls;
      return Next(std::move(socket));
    }
  }

  void readRequest() {
    // A parser handles a single message, so each request on a kept-alive connection needs a new
    // one. Bodies over 1 << 20 = 1,048,576 bytes fail the read and end the connection.
    parser_.emplace();
    parser_->body_limit(1 << 20);
    http::async_read(
        ws_.next_layer(), buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(beast::error_code ec) {
    if (ended_) return;
    if (ec) return end(ec == http::error::end_of_stream ? "error eof" : "error " + ec.message());
    request_ = parser_->release();
    std::string target(request_.target());
    if (websocket::is_upgrade(request_)) {
      switch (host_.decideUpgrade(id_, target)) {
        case SimConnectionHost::Upgrade::Accept:
          return accept(target);
        case SimConnectionHost::Upgrade::Stall:
          host_.onStalled(id_, target);
          // No operation is pending from here on, so the object lives only as long as someone else
          // holds it, and a peer hanging up goes unnoticed.
          return;  // no answer; the connection stays until it is closed
        case SimConnectionHost::Upgrade::Unauthorized:
          return refuse(http::status::unauthorized, target);
        case SimConnectionHost::Upgrade::Forbidden:
          return refuse(http::status::forbidden, target);
      }
      return;
    }
    auto answer = host_.onHttp(id_, std::string(request_.method_string()), target);
    // Shared because async_write only refers to the message; the handler's copy keeps it alive
    // until the write is done.
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.status), request_.version());
    res->set(http::field::server, "dh-sim");
    res->set(http::field::content_type, answer.contentType);
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(request_.keep_alive());
    if (request_.method() != http::verb::head) res->body() = std::move(answer.body);
    res->prepare_payload();
    http::async_write(ws_.next_layer(), *res,
                      [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec) return self->end("error " + ec.message());
                        // Keep-alive follows the client's request: either the next request is read
                        // on the same socket or the connection is finished.
                        if (res->keep_alive()) return self->readRequest();
                        self->shutdownAfterHttp("local http done");
                      });
  }

  void refuse(http::status status, const std::string& target) {
    host_.onRefused(id_, static_cast<unsigned>(status), target);
    auto res = std::make_shared<http::response<http::string_body>>(status, request_.version());
    res->set(http::field::server, "dh-sim");
    res->set(http::field::content_type, "text/plain");
    res->keep_alive(false);
    res->body() = status == http::status::unauthorized ? "missing token\n" : "bad token\n";
    res->prepare_payload();
    http::async_write(ws_.next_layer(), *res,
                      [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
                        self->shutdownAfterHttp(ec ? "error " + ec.message() : "local refused");
                      });
  }

  void shutdownAfterHttp(const std::string& how) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_send, ec);
    beast::get_lowest_layer(ws_).close(ec);
    end(how);
  }

  void accept(const std::string& target) {
    // Opening and closing handshakes are limited to 30 seconds. There is no idle limit and no
    // automatic ping, so a silent client stays connected.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "dh-sim"); }));
    ws_.read_message_max(Simulator::kMaxIncomingFrame);
    // Each outgoing message goes out as a single frame.
    ws_.auto_fragment(false);
    ws_.async_accept(request_, [self = this->shared_from_this(), target](beast::error_code ec) {
      if (self->ended_) return;
      if (ec) return self->end("error accept " + ec.message());
      // Set before onUpgraded() so that messages the host sends from that callback start at once.
      // The writeNext() at the end sends whatever was queued before the upgrade.
      self->upgraded_ = true;
      self->host_.onUpgraded(self->id_, target);
      self->read();
      self->writeNext();
    });
  }

  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    if (ended_) return;
    // While our close is under way the read ends (closed or aborted) with the handshake.
    if (ec && closingLocally_) return end("local close " + std::to_string(closeCode_));
    if (ec == websocket::error::closed) return end("close " + std::to_string(ws_.reason().code));
    if (ec) return end("error " + ec.message());
    std::string data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    bool text = ws_.got_text();
    auto self = this->shared_from_this();  // the host may drop us while we run
    if (text) {
      host_.onText(id_, std::move(data));
    } else {
      host_.onBinary(id_, std::move(data));
    }
    // The next read starts after the host has handled this message, so messages arrive in order;
    // the callback may itself have ended the connection.
    if (!ended_) read();
  }

  void enqueue(Out out) {
    // Once the close is under way, further messages are silently discarded.
    if (ended_ || closingLocally_) return;
    queue_.push_back(std::move(out));
    if (upgraded_) writeNext();
  }

  void writeNext() {
    // The stream allows one write at a time; writing_ guards that, and each completion starts the
    // next.
    if (writing_ || queue_.empty() || ended_) return;
    writing_ = true;
    // The entry stays in the queue until its write completes, as the write uses its data in place.
    // Adding to the back of a deque leaves this reference valid.
    Out& out = queue_.front();
    auto self = this->shared_from_this();
    // A close waits its turn, so messages queued before it are sent first. Those queued behind it
    // are never sent, since end() clears the queue.
    if (out.kind == Out::Close) {
      closingLocally_ = true;
      closeCode_ = out.code;
      ws_.async_close(websocket::close_reason(out.code), [self](beast::error_code) {
        self->writing_ = false;
        self->end("local close " + std::to_string(self->closeCode_));
      });
      return;
    }
    ws_.text(out.kind == Out::Text);
    ws_.async_write(asio::buffer(out.data), [self](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (self->ended_) return;
      if (ec) return self->end("error write " + ec.message());
      self->queue_.pop_front();
      self->writeNext();
    });
  }

  void end(const std::string& how) {
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    host_.onEnded(id_, how);
  }

  const int id_;
  websocket::stream<Next> ws_;
  SimConnectionHost& host_;
  // Shared by the HTTP and WebSocket reads; it persists between requests because a read may take
  // in bytes of the next one.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  std::deque<Out> queue_;
  bool writing_ = false;
  bool upgraded_ = false;
  bool closingLocally_ = false;
  uint16_t closeCode_ = 0;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<SimConnection> SimConnection::create(int id, tcp::socket socket,
                                                     asio::ssl::context* tls,
                                                     SimConnectionHost& host) {
  if (tls) {
    return std::make_shared<Connection<beast::ssl_stream<tcp::socket>>>(id, std::move(socket), tls,
                                                                        host);
  }
  return std::make_shared<Connection<tcp::socket>>(id, std::move(socket), nullptr, host);
}

}  // namespace dhsim
