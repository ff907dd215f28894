/*
 * Gives tests a blocking WebSocket client and a one-shot HTTP GET. SimClient forwards its socket
 * work to an Impl chosen at construction, plain or TLS, and builds the JSON helpers on top of
 * send() and read(). httpGet() is independent of it and runs its own I/O context through connect,
 * write and read, one after the other.
 */
#include "testsupport/SimClient.h"

#include <boost/beast/http.hpp>

#include "testsupport/SimClientImpl.h"

namespace testsupport {

using namespace simclient;
namespace http = beast::http;
using json = nlohmann::json;

SimClient::SimClient() : impl_(std::make_unique<BasicSimClientImpl<false>>("")) {}
SimClient::SimClient(bool tls, const std::string& caFile)
    : impl_(tls ? makeTlsSimClientImpl(caFile)
                : std::make_unique<BasicSimClientImpl<false>>(caFile)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
SimClient::~SimClient() = default;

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
bool SimClient::send(const std::string& text, bool binary) { return impl_->send(text, binary); }
SimFrame SimClient::read(std::chrono::milliseconds limit) { return impl_->read(limit); }
void SimClient::close(uint16_t code) { impl_->close(code); }

std::optional<json> SimClient::readAction(const std::string& action,
                                          std::chrono::milliseconds limit) {
  // The limit applies to each read, not to the whole search, so skipped frames extend the total
  // wait. The search gives up after 100 frames.
  for (int i = 0; i < 100; ++i) {
    SimFrame f = read(limit);
    if (!f.ok) return std::nullopt;
    // Text that is not JSON parses to a discarded value, which is not an object, so such a frame
    // is skipped.
    json doc = f.parsed();
    if (doc.is_object() && doc.value("action", "") == action) return doc;
  }
  return std::nullopt;
}

std::optional<json> SimClient::connectSession(const json& body) {
  // The body travels as a string that itself holds JSON, not as a nested object.
  if (!sendJson({{"action", "CONNECT"}, {"body", body.dump()}})) return std::nullopt;
  return readAction("CONNECT");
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
  // done is still true from the connect, and it is what tells runFor() that an operation has
  // completed, so it is reset before each new one.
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
  // ok means that a whole response arrived, whatever its status: a 404 also sets it. On the early
  // returns the result keeps its defaults, with ok false and status 0.
  result.ok = true;
  result.status = res.result_int();
  result.contentType = std::string(res[http::field::content_type]);
  result.body = res.body();
  return result;
}

}  // namespace testsupport
