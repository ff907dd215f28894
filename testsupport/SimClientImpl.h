// The stream side of SimClient: a template over plain and TLS streams, each variant instantiated
// in a unit of its own (SimClient.cpp plain, TlsSimClient.cpp TLS) so that the two heavy Beast
// instantiations compile in parallel. Only those two units include this header.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <optional>
#include <type_traits>

#include "testsupport/SimClient.h"

namespace testsupport {
namespace simclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Runs `io` until `done` or `limit`; on timeout calls `cancel` and drains the handler.
template <class Cancel>
bool runFor(asio::io_context& io, const bool& done, std::chrono::milliseconds limit,
            Cancel cancel) {
  // An io_context that ran out of work stays stopped, and run_one_until would then return without
  // running anything, so each wait restarts it first.
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(deadline);
  }
  if (done) return true;
  // The callers' handlers write to locals captured by reference. The operation is cancelled and
  // its handler run here, before the caller returns and those locals go away.
  cancel();
  io.restart();
  // run_one returns 0 once no work is left, which ends the drain even if `done` was never set.
  while (!done && io.run_one() > 0) {
  }
  // Still false when the drain set `done`: the limit had passed, and what the handler then
  // recorded is usually the cancellation.
  return false;
}

}  // namespace simclient

// Hides the stream type, so code holding an Impl pointer needs no Beast headers. The connection is
// opened either by connect(), which blocks, or by startConnect() followed by pendingFinished()
// polls and finishConnect().
class SimClient::Impl {
 public:
  virtual ~Impl() = default;
  virtual bool connect(uint16_t port, const std::string& target, unsigned* status,
                       boost::system::error_code* error, const std::string& host,
                       std::chrono::milliseconds limit) = 0;
  virtual void startConnect(uint16_t port, const std::string& target) = 0;
  virtual bool pendingFinished() = 0;
  virtual boost::system::error_code finishConnect(std::chrono::milliseconds limit) = 0;
  virtual bool send(const std::string& text, bool binary) = 0;
  virtual SimFrame read(std::chrono::milliseconds limit) = 0;
  virtual void close(uint16_t code) = 0;
};

// The TLS variant, made in TlsSimClient.cpp.
std::unique_ptr<SimClient::Impl> makeTlsSimClientImpl(const std::string& caFile);

// Each blocking operation starts an asynchronous call and drives io_ on the calling thread through
// runFor, which is how it gets a time limit. There is no background thread, so handlers run only
// inside a call to this object.
template <bool kTls>
class BasicSimClientImpl final : public SimClient::Impl {
  using Next = std::conditional_t<kTls, simclient::beast::ssl_stream<simclient::beast::tcp_stream>,
                                  simclient::beast::tcp_stream>;

 public:
  explicit BasicSimClientImpl(const std::string& caFile)
      : sslContext_(simclient::asio::ssl::context::tls_client) {
    if constexpr (kTls) {
      // The context is set up before the stream is made, because an SSL object takes its verify
      // mode from the context at creation. load_verify_file throws if the file cannot be loaded,
      // so the constructor fails too.
      sslContext_.set_verify_mode(simclient::asio::ssl::verify_peer);
      if (!caFile.empty()) sslContext_.load_verify_file(caFile);
      ws_.emplace(io_, sslContext_);
    } else {
      (void)caFile;
      ws_.emplace(io_);
    }
  }

  // `limit` applies to each stage separately: with 1 s, a plain connect may take about 2 s (TCP,
  // WebSocket) and a TLS one about 3 s.
  bool connect(uint16_t port, const std::string& target, unsigned* status,
               boost::system::error_code* error, const std::string& host,
               std::chrono::milliseconds limit) override {
    using namespace simclient;
    beast::error_code ec;
    bool done = false;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(*ws_).async_connect(endpoint, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    auto cancel = [&] { beast::get_lowest_layer(*ws_).cancel(); };
    if (!runFor(io_, done, limit, cancel) || ec) {
      // After a timeout ec normally holds the cancellation error left by the drain; timed_out is
      // used when the handler left no error.
      if (error) *error = ec ? ec : asio::error::timed_out;
      return false;
    }
    // Sends small frames without waiting to coalesce them. The next handler overwrites ec, so a
    // failure here does not fail the connect.
    beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ec);
    if constexpr (kTls) {
      auto& ssl = ws_->next_layer();
      SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str());
      ssl.set_verify_callback(asio::ssl::host_name_verification(host));
      // Without this reset runFor would see the previous stage's `true` and return before the
      // handshake had finished.
      done = false;
      ssl.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
        ec = e;
        done = true;
      });
      if (!runFor(io_, done, limit, cancel) || ec) {
        if (error) *error = ec ? ec : asio::error::timed_out;
        return false;
      }
    }
    done = false;
    // 16u << 20 is 16,777,216 bytes; reading a larger message fails with an error.
    ws_->read_message_max(16u << 20);
    ws_->async_handshake(response_, host + ":" + std::to_string(port), target,
                         [&](beast::error_code e) {
                           ec = e;
                           done = true;
                         });
    bool finished = runFor(io_, done, limit, cancel);
    // Written before the failure check, so a refused upgrade such as 403 reaches the caller along
    // with false. Failures in the TCP or TLS stage return earlier and leave *status untouched.
    if (status) *status = response_.result_int();
    if (!finished || ec) {
      if (error) *error = ec ? ec : asio::error::timed_out;
      return false;
    }
    return true;
  }

  void startConnect(uint16_t port, const std::string& target) override {
    using namespace simclient;
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    pendingDone_ = false;
    // This handler outlives the call, so it stores its result in members instead of locals. It
    // runs when a later call drives io_.
    ws_->async_handshake(response_, "127.0.0.1", target, [this](beast::error_code e) {
      pendingEc_ = e;
      pendingDone_ = true;
    });
  }

  bool pendingFinished() override {
    io_.restart();
    // poll runs the handlers that are ready and returns without waiting, so a test can check that
    // a handshake is still held back.
    io_.poll();
    return pendingDone_;
  }

  boost::system::error_code finishConnect(std::chrono::milliseconds limit) override {
    using namespace simclient;
    // If pendingFinished() already saw the handshake end, runFor returns true at once and the
    // stored result is handed out.
    if (!runFor(io_, pendingDone_, limit, [&] { beast::get_lowest_layer(*ws_).cancel(); })) {
      return asio::error::timed_out;
    }
    return pendingEc_;
  }

  bool send(const std::string& text, bool binary) override {
    using namespace simclient;
    ws_->binary(binary);
    beast::error_code ec;
    bool done = false;
    // asio::buffer only refers to `text`; that is enough because runFor does not return while the
    // write is outstanding.
    ws_->async_write(asio::buffer(text), [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    return runFor(io_, done, 60s, [&] { beast::get_lowest_layer(*ws_).cancel(); }) && !ec;
  }

  SimFrame read(std::chrono::milliseconds limit) override {
    using namespace simclient;
    SimFrame frame;
    beast::flat_buffer buffer;
    bool done = false;
    ws_->async_read(buffer, [&](beast::error_code e, size_t) {
      frame.ec = e;
      done = true;
    });
    if (!runFor(io_, done, limit, [&] { beast::get_lowest_layer(*ws_).cancel(); })) {
      // Replaces the cancellation error that the drained handler put in frame.ec, so callers can
      // tell a timeout from a broken connection.
      frame.ec = asio::error::timed_out;
      return frame;
    }
    // A close by the peer arrives as a read error, and the stream then holds the peer's code. `ok`
    // stays false for it.
    if (frame.ec == websocket::error::closed) frame.closeCode = ws_->reason().code;
    if (frame.ec) return frame;
    frame.ok = true;
    frame.text = ws_->got_text();
    frame.data = beast::buffers_to_string(buffer.data());
    return frame;
  }

  void close(uint16_t code) override {
    using namespace simclient;
    bool done = false;
    // Waits up to 20 s for the peer's side of the closing handshake; the outcome is dropped.
    ws_->async_close(websocket::close_reason(code), [&](beast::error_code) { done = true; });
    runFor(io_, done, 20s, [&] { beast::get_lowest_layer(*ws_).cancel(); });
  }

 private:
  // Declared before ws_ so that it is destroyed after it: the stream's socket uses this context
  // until its own destruction.
  simclient::asio::io_context io_;
  simclient::asio::ssl::context sslContext_;
  std::optional<simclient::websocket::stream<Next>> ws_;
  // A member because startConnect returns while the handshake may still be filling it.
  simclient::websocket::response_type response_;
  bool pendingDone_ = false;
  simclient::beast::error_code pendingEc_;
};

}  // namespace testsupport
