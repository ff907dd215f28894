// The tests' WebSocket client (compiled on its own: it holds Beast's WebSocket operations, once,
// on TestStream for plain and TLS alike). Every operation completes through one handler type,
// Finish, so each of Beast's operations is instantiated once.
#include "testsupport/SimClient.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "testsupport/TestStream.h"

namespace testsupport {

using namespace wsclient;
namespace websocket = beast::websocket;
using json = nlohmann::json;
using tcp = asio::ip::tcp;

// Each operation arms the Pending slot of its kind through start(), and Finish reports back to
// finish(), which stores the error and sets the done flag. Blocking calls run io_ in wait() until
// that flag is set; asynchronous ones return at once and get their callback from run(). A kind has
// a single slot and buffer, so a second read or write must not start before the first has
// finished.
class SimClient::Impl {
 public:
  Impl(bool tls, const std::string& caFile)
      : sslContext_(makeContext(tls, caFile)), ws_(io_, tls ? &sslContext_ : nullptr) {
    ws_.read_message_max(16u << 20);
    // Beast calls the decorator while it builds the upgrade request, so a subprotocol set after
    // construction still counts if it is set before the connect.
    ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      if (!subprotocol_.empty()) req.set(beast::http::field::sec_websocket_protocol, subprotocol_);
    }));
  }

  bool setAddress(const std::string& address) {
    beast::error_code ec;
    auto parsed = asio::ip::make_address(address, ec);
    if (ec) return false;
    address_ = parsed;
    return true;
  }
  void setSubprotocol(const std::string& protocol) { subprotocol_ = protocol; }

  bool connect(uint16_t port, const std::string& target, unsigned* status,
               boost::system::error_code* error, const std::string& host,
               std::chrono::milliseconds limit) {
    // An operation that was given up without an error code of its own is reported as timed_out.
    auto failed = [&] {
      const beast::error_code& ec = pending_[kOpen].ec;
      if (error) *error = ec ? ec : asio::error::timed_out;
      return false;
    };
    // TCP connect, TLS handshake and upgrade follow one another, so they can share the kOpen slot.
    // Each wait gets the full limit: with 20 s, a TLS connect may take up to three times that.
    ws_.next_layer().asyncConnect({address_, port}, done(kOpen));
    if (!wait(kOpen, limit) || pending_[kOpen].ec) return failed();
    beast::error_code ignored;
    ws_.next_layer().tcp().socket().set_option(tcp::no_delay(true), ignored);
    if (ws_.next_layer().tls()) {
      ws_.next_layer().asyncHandshake(host, done(kOpen));
      if (!wait(kOpen, limit) || pending_[kOpen].ec) return failed();
    }
    ws_.async_handshake(response_, host + ":" + std::to_string(port), target, start(kOpen));
    bool finished = wait(kOpen, limit);
    // Copied before the error check, so that a refused upgrade, say a 403, still gives the caller
    // its HTTP status.
    if (status) *status = response_.result_int();
    if (!finished || pending_[kOpen].ec) return failed();
    return true;
  }

  void startConnect(uint16_t port, const std::string& target) {
    beast::error_code ec;
    // This connect blocks, and its error is not checked here: the upgrade then fails on the
    // unconnected socket and finishConnect() returns that failure. There is no TLS handshake on
    // this path.
    ws_.next_layer().tcp().socket().connect({address_, port}, ec);
    ws_.async_handshake(response_, "127.0.0.1", target, start(kOpen));
  }

  bool pendingFinished() {
    // A context that ran out of work stays stopped, and poll() would then do nothing without
    // restart(). poll() runs only the handlers that are ready, so this never waits for the server.
    io_.restart();
    io_.poll();
    return pending_[kOpen].done;
  }

  beast::error_code finishConnect(std::chrono::milliseconds limit) {
    if (!wait(kOpen, limit)) return asio::error::timed_out;
    return pending_[kOpen].ec;
  }

  bool send(const std::string& text, bool binary, std::chrono::milliseconds limit) {
    startWrite(text, binary, nullptr);
    return wait(kWrite, limit) && !pending_[kWrite].ec;
  }

  SimFrame read(std::chrono::milliseconds limit) {
    startRead(nullptr);
    if (!wait(kRead, limit)) {
      SimFrame frame;
      frame.ec = asio::error::timed_out;
      return frame;
    }
    return frameRead(pending_[kRead].ec);
  }

  void close(uint16_t code) {
    ws_.async_close(websocket::close_reason(code), start(kClose));
    // The result is dropped: close() returns whether the peer answered the closing handshake, the
    // connection failed or the time ran out.
    wait(kClose, std::chrono::seconds(20));
  }

  bool isOpen() const { return ws_.is_open(); }

  void abort() {
    beast::error_code ignored;
    auto& socket = ws_.next_layer().tcp().socket();
    // Errors are ignored because the peer may already have closed the connection. Closing the
    // socket makes pending operations complete with errors, which lets run() return.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void asyncRead(std::function<void(SimFrame)> done) {
    // frameRead() copies the data out of readBuffer_ before `done` runs, so `done` may start the
    // next read, which clears that buffer.
    startRead([this, done = std::move(done)](beast::error_code ec) { done(frameRead(ec)); });
  }
  void asyncSend(std::string text, std::function<void(bool)> done, bool binary) {
    startWrite(std::move(text), binary,
               [done = std::move(done)](beast::error_code ec) { done(!ec); });
  }
  void post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }
  void run() {
    io_.restart();
    io_.run();
  }

 private:
  // The kinds of operation that may be pending together, one of each.
  enum Op { kOpen, kRead, kWrite, kClose, kOps };
  struct Pending {
    // True while idle, so pendingFinished() also returns true before any connect was started.
    bool done = true;
    beast::error_code ec;
    std::function<void(beast::error_code)> then;  // asynchronous use only
  };
  // The one completion handler of every operation.
  struct Finish {
    Impl* impl;
    Op op;
    // The defaulted size lets one handler serve handshakes and closes, which complete with an
    // error only, as well as reads and writes, which add a byte count.
    void operator()(beast::error_code ec, std::size_t = 0) const { impl->finish(op, ec); }
  };

  static asio::ssl::context makeContext(bool tls, const std::string& caFile) {
    asio::ssl::context context(asio::ssl::context::tls_client);
    if (tls) {
      context.set_verify_mode(asio::ssl::verify_peer);
      // The system store is not loaded here, so an empty caFile adds no trusted CA. This overload
      // throws when the file cannot be loaded, and the exception leaves the client's constructor.
      if (!caFile.empty()) context.load_verify_file(caFile);
    }
    return context;
  }

  Finish start(Op op, std::function<void(beast::error_code)> then = nullptr) {
    // Replaces the whole slot, so no result of an earlier operation remains. It runs while the
    // arguments of the asynchronous call are evaluated, hence before the operation can complete.
    pending_[op] = Pending{false, {}, std::move(then)};
    return Finish{this, op};
  }
  TestStream::DoneHandler done(Op op) {
    return TestStream::DoneHandler(start(op), ws_.get_executor());
  }
  void finish(Op op, beast::error_code ec) {
    Pending& pending = pending_[op];
    pending.ec = ec;
    pending.done = true;
    if (pending.then) {
      // The callback may start the next operation of the same kind, which overwrites this slot.
      // Moving it out first keeps the running function alive, and nothing may touch the slot after
      // the call.
      auto then = std::move(pending.then);
      pending.then = nullptr;
      then(ec);
    }
  }
  bool wait(Op op, std::chrono::milliseconds limit) {
    // Cancelling the TCP stream makes its pending operation complete with an error instead of
    // staying outstanding.
    return runFor(io_, pending_[op].done, limit, [this] { ws_.next_layer().tcp().cancel(); });
  }

  void startRead(std::function<void(beast::error_code)> then) {
    // async_read appends to the buffer, so without clearing it a frame would begin with the bytes
    // of the one before.
    readBuffer_.clear();
    ws_.async_read(readBuffer_, start(kRead, std::move(then)));
  }
  void startWrite(std::string text, bool binary, std::function<void(beast::error_code)> then) {
    ws_.binary(binary);
    // asio::buffer() only points at the text, so it has to live in a member until the write
    // completes.
    writeText_ = std::move(text);
    ws_.async_write(asio::buffer(writeText_), start(kWrite, std::move(then)));
  }
  SimFrame frameRead(beast::error_code ec) {
    SimFrame frame;
    frame.ec = ec;
    // The peer's close code is known only after a closing handshake; for other errors closeCode
    // stays 0.
    if (ec == websocket::error::closed) frame.closeCode = ws_.reason().code;
    if (ec) return frame;
    frame.ok = true;
    frame.text = ws_.got_text();
    frame.data = beast::buffers_to_string(readBuffer_.data());
    return frame;
  }

  // io_ and sslContext_ are declared before ws_, which is built on them and must be destroyed
  // first.
  asio::io_context io_;
  asio::ssl::context sslContext_;
  websocket::stream<TestStream> ws_;
  websocket::response_type response_;
  beast::flat_buffer readBuffer_;
  std::string writeText_;
  Pending pending_[kOps];
  asio::ip::address address_ = asio::ip::address_v4::loopback();
  std::string subprotocol_;
};

SimClient::SimClient() : SimClient(false, "") {}
SimClient::SimClient(bool tls, const std::string& caFile)
    : impl_(std::make_unique<Impl>(tls, caFile)) {}
SimClient::~SimClient() = default;

bool SimClient::setAddress(const std::string& address) { return impl_->setAddress(address); }
void SimClient::setSubprotocol(const std::string& protocol) { impl_->setSubprotocol(protocol); }
bool SimClient::connect(uint16_t port, const std::string& target, unsigned* status,
                        beast::error_code* error, const std::string& host,
                        std::chrono::milliseconds limit) {
  return impl_->connect(port, target, status, error, host, limit);
}
void SimClient::startConnect(uint16_t port, const std::string& target) {
  impl_->startConnect(port, target);
}
bool SimClient::pendingFinished() { return impl_->pendingFinished(); }
beast::error_code SimClient::finishConnect(std::chrono::milliseconds limit) {
  return impl_->finishConnect(limit);
}
bool SimClient::send(const std::string& text, bool binary, std::chrono::milliseconds limit) {
  return impl_->send(text, binary, limit);
}
SimFrame SimClient::read(std::chrono::milliseconds limit) { return impl_->read(limit); }
void SimClient::close(uint16_t code) { impl_->close(code); }
bool SimClient::isOpen() const { return impl_->isOpen(); }
void SimClient::abort() { impl_->abort(); }
void SimClient::asyncRead(std::function<void(SimFrame)> done) { impl_->asyncRead(std::move(done)); }
void SimClient::asyncSend(std::string text, std::function<void(bool ok)> done, bool binary) {
  impl_->asyncSend(std::move(text), std::move(done), binary);
}
void SimClient::post(std::function<void()> fn) { impl_->post(std::move(fn)); }
void SimClient::run() { impl_->run(); }

std::optional<json> SimClient::readAction(const std::string& action,
                                          std::chrono::milliseconds limit) {
  // The limit applies to each read, not to the whole search, and the search gives up after 100
  // frames that do not match.
  for (int i = 0; i < 100; ++i) {
    SimFrame f = read(limit);
    if (!f.ok) return std::nullopt;
    // Text that is no JSON parses to a discarded value, which is no object, and is skipped like
    // any other frame.
    json doc = f.parsed();
    if (doc.is_object() && doc.value("action", "") == action) return doc;
  }
  return std::nullopt;
}

std::optional<json> SimClient::connectSession(const json& body) {
  // The body travels as JSON text inside a string, not as a nested object: the default one is sent
  // as "body":"{\"parameters\":{}}".
  if (!sendJson({{"action", "CONNECT"}, {"body", body.dump()}})) return std::nullopt;
  return readAction("CONNECT");
}

}  // namespace testsupport
