// TestStream's forwarding to the real streams (compiled on its own: it holds the TCP and TLS
// stream operations), and the tests' HTTP GET, which runs on a plain TestStream.
#include "testsupport/TestStream.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <optional>

#include "testsupport/SimClient.h"

namespace testsupport {
namespace wsclient {

// ErasedHandler takes its fallback executor as the any_io_executor that get_executor() returns, so
// the header's spelling has to stay the same type as the TCP stream's executor.
static_assert(std::is_same_v<TestStream::executor_type, beast::tcp_stream::executor_type>);

// Exactly one of the two optionals is filled by the constructor and neither changes later, so
// testing `tls` is enough to pick the stream.
struct TestStream::Layers {
  Layers(asio::io_context& io, asio::ssl::context* context) {
    if (context) {
      tls.emplace(io, *context);
    } else {
      plain.emplace(io);
    }
  }
  // With TLS this is the TCP stream inside the TLS one, so connecting, cancelling and closing act
  // on the real socket in both modes.
  beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *plain; }

  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
};

TestStream::TestStream(asio::io_context& io, asio::ssl::context* tls)
    : layers_(std::make_unique<Layers>(io, tls)) {}
// Defaulted here because unique_ptr needs the complete Layers to delete it, and the header only
// declares it.
TestStream::~TestStream() = default;

TestStream::executor_type TestStream::get_executor() noexcept {
  return layers_->lowest().get_executor();
}
beast::tcp_stream& TestStream::tcp() noexcept { return layers_->lowest(); }
bool TestStream::tls() const noexcept { return layers_->tls.has_value(); }

void TestStream::asyncConnect(const asio::ip::tcp::endpoint& endpoint, DoneHandler handler) {
  layers_->lowest().async_connect(endpoint, std::move(handler));
}

void TestStream::asyncHandshake(const std::string& host, DoneHandler handler) {
  // Requires tls() to be true and the TCP connection to be up; on a plain stream this optional is
  // empty.
  auto& ssl = *layers_->tls;
  // Must come before the handshake starts, as the name travels in the client's first message.
  SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str());
  ssl.set_verify_callback(asio::ssl::host_name_verification(host));
  ssl.async_handshake(asio::ssl::stream_base::client, std::move(handler));
}

// The vector holds only buffer descriptors, so the caller's memory must stay valid until the
// handler runs.
void TestStream::readSome(std::vector<asio::mutable_buffer> buffers, IoHandler handler) {
  if (layers_->tls) {
    layers_->tls->async_read_some(std::move(buffers), std::move(handler));
  } else {
    layers_->plain->async_read_some(std::move(buffers), std::move(handler));
  }
}

void TestStream::writeSome(std::vector<asio::const_buffer> buffers, IoHandler handler) {
  if (layers_->tls) {
    layers_->tls->async_write_some(std::move(buffers), std::move(handler));
  } else {
    layers_->plain->async_write_some(std::move(buffers), std::move(handler));
  }
}

void TestStream::teardownNow(beast::role_type role, beast::error_code& ec) {
  using beast::websocket::teardown;
  if (layers_->tls) {
    teardown(role, *layers_->tls, ec);
  } else {
    teardown(role, *layers_->plain, ec);
  }
}

void TestStream::asyncTeardown(beast::role_type role, DoneHandler handler) {
  using beast::websocket::async_teardown;
  if (layers_->tls) {
    async_teardown(role, *layers_->tls, std::move(handler));
  } else {
    async_teardown(role, *layers_->plain, std::move(handler));
  }
}

void TestStream::closeSocket() { beast::close_socket(layers_->lowest()); }

}  // namespace wsclient

HttpResult httpGet(uint16_t port, const std::string& target) {
  using namespace wsclient;
  namespace http = beast::http;
  asio::io_context io;
  TestStream stream(io, nullptr);
  HttpResult result;
  beast::error_code ec;
  bool done = false;
  // One flag and one error code serve all three steps, and the copies handed to the operations
  // point at these locals.
  Completion completion{&done, &ec};
  // Cancelling makes the pending operation complete with an error, which lets runFor() drain its
  // handler while the locals it points to still exist.
  auto cancel = [&] { stream.tcp().cancel(); };
  stream.asyncConnect({asio::ip::make_address("127.0.0.1"), port},
                      TestStream::DoneHandler(completion, stream.get_executor()));
  if (!runFor(io, done, std::chrono::seconds(20), cancel) || ec) return result;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.keep_alive(false);
  // Without this reset runFor() would return at once on the connect's flag, before anything was
  // written.
  done = false;
  http::async_write(stream, req, completion);
  if (!runFor(io, done, std::chrono::seconds(20), cancel) || ec) return result;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  done = false;
  http::async_read(stream, buffer, res, completion);
  if (!runFor(io, done, std::chrono::seconds(20), cancel) || ec) return result;
  // Means a whole response was parsed, whatever its status: a 404 gives ok with status 404.
  result.ok = true;
  result.status = res.result_int();
  result.contentType = std::string(res[http::field::content_type]);
  result.body = res.body();
  return result;
}

}  // namespace testsupport
