// A bare Boost.Beast WebSocket client for the simulator's tests, plain or TLS. Every operation
// runs its own I/O context until it completes or a safety limit passes, so a test never hangs.
// One thread: the test's.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace simtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Runs `io` until `done` or `limit`; on timeout calls `cancel` and drains the handler.
template <class Cancel>
bool runFor(asio::io_context& io, const bool& done, std::chrono::milliseconds limit,
            Cancel cancel) {
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(deadline);
  }
  if (done) return true;
  cancel();
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  return false;
}

struct Frame {
  bool ok = false;
  bool text = false;
  std::string data;
  beast::error_code ec;
  uint16_t closeCode = 0;  // when ec is websocket::error::closed
  json parsed() const { return json::parse(data, nullptr, false); }
};

template <bool kTls>
class BasicSimClient {
  using Next = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  // caFile: the CA to trust (TLS only); the system store is not used.
  explicit BasicSimClient(const std::string& caFile = "") : tls_(asio::ssl::context::tls_client) {
    if constexpr (kTls) {
      tls_.set_verify_mode(asio::ssl::verify_peer);
      if (!caFile.empty()) tls_.load_verify_file(caFile);
    }
    (void)caFile;
    reset();
  }

  void reset() {
    if constexpr (kTls) {
      ws_.emplace(io_, tls_);
    } else {
      ws_.emplace(io_);
    }
  }

  // Opens TCP (+ TLS with SNI and host-name check of `host`) and upgrades to `target`.
  // `status` receives the HTTP status of the upgrade response (101 on success).
  bool connect(uint16_t port, const std::string& target, unsigned* status = nullptr,
               beast::error_code* error = nullptr, const std::string& host = "127.0.0.1",
               std::chrono::milliseconds limit = 20s) {
    beast::error_code ec;
    bool done = false;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(*ws_).async_connect(endpoint, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!runFor(io_, done, limit, [&] { beast::get_lowest_layer(*ws_).cancel(); }) || ec) {
      if (error) *error = ec ? ec : asio::error::timed_out;
      return false;
    }
    beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ec);
    if constexpr (kTls) {
      auto& ssl = ws_->next_layer();
      SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str());
      ssl.set_verify_callback(asio::ssl::host_name_verification(host));
      done = false;
      ssl.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
        ec = e;
        done = true;
      });
      if (!runFor(io_, done, limit, [&] { beast::get_lowest_layer(*ws_).cancel(); }) || ec) {
        if (error) *error = ec ? ec : asio::error::timed_out;
        return false;
      }
    }
    done = false;
    ws_->read_message_max(16u << 20);
    ws_->async_handshake(response_, host + ":" + std::to_string(port), target,
                         [&](beast::error_code e) {
                           ec = e;
                           done = true;
                         });
    bool finished = runFor(io_, done, limit, [&] { beast::get_lowest_layer(*ws_).cancel(); });
    if (status) *status = response_.result_int();
    if (!finished || ec) {
      if (error) *error = ec ? ec : asio::error::timed_out;
      return false;
    }
    return true;
  }

  // Starts the upgrade without waiting; poll() tells whether it has finished.
  void startConnect(uint16_t port, const std::string& target) {
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    pendingDone_ = false;
    ws_->async_handshake(response_, "127.0.0.1", target, [this](beast::error_code e) {
      pendingEc_ = e;
      pendingDone_ = true;
    });
  }
  bool pendingFinished() {
    io_.restart();
    io_.poll();
    return pendingDone_;
  }
  // Waits for the started upgrade to finish; its error code.
  beast::error_code finishConnect(std::chrono::milliseconds limit = 20s) {
    if (!runFor(io_, pendingDone_, limit, [&] { beast::get_lowest_layer(*ws_).cancel(); })) {
      return asio::error::timed_out;
    }
    return pendingEc_;
  }

  bool send(const std::string& text, bool binary = false) {
    ws_->binary(binary);
    beast::error_code ec;
    bool done = false;
    ws_->async_write(asio::buffer(text), [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    return runFor(io_, done, 60s, [&] { beast::get_lowest_layer(*ws_).cancel(); }) && !ec;
  }

  bool sendJson(const json& value) { return send(value.dump()); }

  Frame read(std::chrono::milliseconds limit = 20s) {
    Frame frame;
    beast::flat_buffer buffer;
    bool done = false;
    ws_->async_read(buffer, [&](beast::error_code e, size_t) {
      frame.ec = e;
      done = true;
    });
    if (!runFor(io_, done, limit, [&] { beast::get_lowest_layer(*ws_).cancel(); })) {
      frame.ec = asio::error::timed_out;
      return frame;
    }
    if (frame.ec == websocket::error::closed) frame.closeCode = ws_->reason().code;
    if (frame.ec) return frame;
    frame.ok = true;
    frame.text = ws_->got_text();
    frame.data = beast::buffers_to_string(buffer.data());
    return frame;
  }

  // Reads frames until a JSON text whose "action" is `action`; skips others.
  std::optional<json> readAction(const std::string& action, std::chrono::milliseconds limit = 20s) {
    for (int i = 0; i < 100; ++i) {
      Frame f = read(limit);
      if (!f.ok) return std::nullopt;
      json doc = f.parsed();
      if (doc.is_object() && doc.value("action", "") == action) return doc;
    }
    return std::nullopt;
  }

  // Sends CONNECT with the given body object and returns the CONNECT reply.
  std::optional<json> connectSession(const json& body = {{"parameters", json::object()}}) {
    if (!sendJson({{"action", "CONNECT"}, {"body", body.dump()}})) return std::nullopt;
    return readAction("CONNECT");
  }

  void close(uint16_t code = 1000) {
    beast::error_code ec;
    bool done = false;
    ws_->async_close(websocket::close_reason(code), [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    runFor(io_, done, 20s, [&] { beast::get_lowest_layer(*ws_).cancel(); });
  }

  websocket::stream<Next>& stream() { return *ws_; }

 private:
  asio::io_context io_;
  asio::ssl::context tls_;
  std::optional<websocket::stream<Next>> ws_;
  websocket::response_type response_;
  bool pendingDone_ = false;
  beast::error_code pendingEc_;
};

using SimClient = BasicSimClient<false>;
using TlsSimClient = BasicSimClient<true>;

struct HttpResult {
  bool ok = false;
  unsigned status = 0;
  std::string contentType;
  std::string body;
};

// One plain HTTP GET over loopback.
inline HttpResult httpGet(uint16_t port, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  HttpResult result;
  beast::error_code ec;
  bool done = false;
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                       [&](beast::error_code e) {
                         ec = e;
                         done = true;
                       });
  if (!runFor(io, done, 20s, [&] { stream.cancel(); }) || ec) return result;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.keep_alive(false);
  done = false;
  http::async_write(stream, req, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!runFor(io, done, 20s, [&] { stream.cancel(); }) || ec) return result;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  done = false;
  http::async_read(stream, buffer, res, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!runFor(io, done, 20s, [&] { stream.cancel(); }) || ec) return result;
  result.ok = true;
  result.status = res.result_int();
  result.contentType = std::string(res[http::field::content_type]);
  result.body = res.body();
  return result;
}

}  // namespace simtest
