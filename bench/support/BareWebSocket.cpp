/*
 * Gives benchmarks a blocking WebSocket client and a loopback echo server to time against. The
 * client holds its stream and one receive buffer, which a read refills and lastMessage() copies
 * out. On the server, one detached thread accepts connections and hands each to its own thread
 * running echo(), which loops until an error, a peer's close included.
 */
#if defined(__SANITIZE_THREAD__)
// Asio uses std::atomic_thread_fence, which ThreadSanitizer does not model; GCC warns about
// every use in the headers.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "bench/support/BareWebSocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct BareWebSocket::Impl {
  asio::io_context ioc;
  // Built from ioc, so ioc must be declared first; it is then also destroyed after the stream.
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
};

BareWebSocket::BareWebSocket(uint16_t port, const std::string& target)
    : impl_(std::make_unique<Impl>()) {
  auto& ws = impl_->ws;
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.auto_fragment(false);
  ws.handshake("127.0.0.1", target);
  ws.text(true);
}

BareWebSocket::~BareWebSocket() {
  boost::system::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

void BareWebSocket::write(std::string_view text) {
  impl_->ws.write(asio::buffer(text.data(), text.size()));
}

size_t BareWebSocket::read() {
  // Beast appends to the buffer, so without this lastMessage() would return earlier messages too.
  impl_->buffer.consume(impl_->buffer.size());
  return impl_->ws.read(impl_->buffer);
}

std::string BareWebSocket::lastMessage() const {
  return beast::buffers_to_string(impl_->buffer.data());
}

namespace {

void echo(tcp::socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.auto_fragment(false);
  ws.accept(ec);
  beast::flat_buffer buffer;
  while (!ec) {
    ws.read(buffer, ec);
    if (ec) break;
    // Replies in the kind just received, text or binary.
    ws.text(ws.got_text());
    ws.write(buffer.data(), ec);
    buffer.consume(buffer.size());
  }
}

}  // namespace

uint16_t echoServerPort() {
  // Kept for the life of the process, like the threads that use them.
  static const uint16_t port = [] {
    auto* ioc = new asio::io_context();
    // Port 0 lets the system pick a free one. The constructor already listens, so clients can
    // connect before the thread reaches accept.
    auto* acceptor = new tcp::acceptor(*ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::thread([ioc, acceptor] {
      for (;;) {
        tcp::socket socket(*ioc);
        boost::system::error_code ec;
        acceptor->accept(socket, ec);
        if (ec) return;
        std::thread(echo, std::move(socket)).detach();
      }
    }).detach();
    return acceptor->local_endpoint().port();
  }();
  return port;
}

}  // namespace bench
