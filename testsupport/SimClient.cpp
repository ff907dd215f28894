#include "testsupport/SimClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>

namespace testsupport {
namespace {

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

}  // namespace

class SimClient::Impl {
 public:
  Impl(bool tls, const std::string& caFile) : sslContext_(asio::ssl::context::tls_client) {
    if (tls) {
      sslContext_.set_verify_mode(asio::ssl::verify_peer);
      if (!caFile.empty()) sslContext_.load_verify_file(caFile);
      tls_.emplace(io_, sslContext_);
    } else {
      plain_.emplace(io_);
    }
  }

  template <class F>
  auto withStream(F&& f) {
    return tls_ ? f(*tls_) : f(*plain_);
  }
  void cancel() {
    withStream([](auto& ws) { beast::get_lowest_layer(ws).cancel(); });
  }

  asio::io_context io_;
  asio::ssl::context sslContext_;
  std::optional<websocket::stream<beast::tcp_stream>> plain_;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> tls_;
  websocket::response_type response_;
  bool pendingDone_ = false;
  beast::error_code pendingEc_;
};

SimClient::SimClient() : impl_(std::make_unique<Impl>(false, "")) {}
SimClient::SimClient(bool tls, const std::string& caFile)
    : impl_(std::make_unique<Impl>(tls, caFile)) {}
SimClient::~SimClient() = default;

bool SimClient::connect(uint16_t port, const std::string& target, unsigned* status,
                        beast::error_code* error, const std::string& host,
                        std::chrono::milliseconds limit) {
  Impl& d = *impl_;
  beast::error_code ec;
  bool done = false;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  d.withStream([&](auto& ws) {
    beast::get_lowest_layer(ws).async_connect(endpoint, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
  });
  auto cancel = [&] { d.cancel(); };
  if (!runFor(d.io_, done, limit, cancel) || ec) {
    if (error) *error = ec ? ec : asio::error::timed_out;
    return false;
  }
  d.withStream(
      [&](auto& ws) { beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec); });
  if (d.tls_) {
    auto& ssl = d.tls_->next_layer();
    SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str());
    ssl.set_verify_callback(asio::ssl::host_name_verification(host));
    done = false;
    ssl.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!runFor(d.io_, done, limit, cancel) || ec) {
      if (error) *error = ec ? ec : asio::error::timed_out;
      return false;
    }
  }
  done = false;
  d.withStream([&](auto& ws) {
    ws.read_message_max(16u << 20);
    ws.async_handshake(d.response_, host + ":" + std::to_string(port), target,
                       [&](beast::error_code e) {
                         ec = e;
                         done = true;
                       });
  });
  bool finished = runFor(d.io_, done, limit, cancel);
  if (status) *status = d.response_.result_int();
  if (!finished || ec) {
    if (error) *error = ec ? ec : asio::error::timed_out;
    return false;
  }
  return true;
}

void SimClient::startConnect(uint16_t port, const std::string& target) {
  Impl& d = *impl_;
  d.pendingDone_ = false;
  d.withStream([&](auto& ws) {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    ws.async_handshake(d.response_, "127.0.0.1", target, [&d](beast::error_code e) {
      d.pendingEc_ = e;
      d.pendingDone_ = true;
    });
  });
}

bool SimClient::pendingFinished() {
  impl_->io_.restart();
  impl_->io_.poll();
  return impl_->pendingDone_;
}

beast::error_code SimClient::finishConnect(std::chrono::milliseconds limit) {
  Impl& d = *impl_;
  if (!runFor(d.io_, d.pendingDone_, limit, [&] { d.cancel(); })) return asio::error::timed_out;
  return d.pendingEc_;
}

bool SimClient::send(const std::string& text, bool binary) {
  Impl& d = *impl_;
  beast::error_code ec;
  bool done = false;
  d.withStream([&](auto& ws) {
    ws.binary(binary);
    ws.async_write(asio::buffer(text), [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
  });
  return runFor(d.io_, done, 60s, [&] { d.cancel(); }) && !ec;
}

SimFrame SimClient::read(std::chrono::milliseconds limit) {
  Impl& d = *impl_;
  SimFrame frame;
  beast::flat_buffer buffer;
  bool done = false;
  d.withStream([&](auto& ws) {
    ws.async_read(buffer, [&](beast::error_code e, size_t) {
      frame.ec = e;
      done = true;
    });
  });
  if (!runFor(d.io_, done, limit, [&] { d.cancel(); })) {
    frame.ec = asio::error::timed_out;
    return frame;
  }
  if (frame.ec == websocket::error::closed) {
    frame.closeCode = d.withStream([](auto& ws) { return uint16_t(ws.reason().code); });
  }
  if (frame.ec) return frame;
  frame.ok = true;
  frame.text = d.withStream([](auto& ws) { return ws.got_text(); });
  frame.data = beast::buffers_to_string(buffer.data());
  return frame;
}

std::optional<json> SimClient::readAction(const std::string& action,
                                          std::chrono::milliseconds limit) {
  for (int i = 0; i < 100; ++i) {
    SimFrame f = read(limit);
    if (!f.ok) return std::nullopt;
    json doc = f.parsed();
    if (doc.is_object() && doc.value("action", "") == action) return doc;
  }
  return std::nullopt;
}

std::optional<json> SimClient::connectSession(const json& body) {
  if (!sendJson({{"action", "CONNECT"}, {"body", body.dump()}})) return std::nullopt;
  return readAction("CONNECT");
}

void SimClient::close(uint16_t code) {
  Impl& d = *impl_;
  bool done = false;
  d.withStream([&](auto& ws) {
    ws.async_close(websocket::close_reason(code), [&](beast::error_code) { done = true; });
  });
  runFor(d.io_, done, 20s, [&] { d.cancel(); });
}

HttpResult httpGet(uint16_t port, const std::string& target) {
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

}  // namespace testsupport
