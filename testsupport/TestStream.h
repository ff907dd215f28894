// The stream under the tests' WebSocket client: either a TCP stream or a TLS stream over one,
// behind one type, so that Boost.Beast's WebSocket operations are compiled once for both
// (websocket::stream<TestStream>, in SimClient.cpp). Reads, writes, connects, the TLS handshake
// and the teardown are forwarded to the real stream in TestStream.cpp with the completion
// handler erased into one type per signature, so the real streams' operations are compiled once
// too. Each forwarded operation costs an allocation; test code does not mind.
//
// Threads: as Beast's streams, one operation of a kind at a time, from the executor's thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace testsupport::wsclient {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A move-only completion handler of signature void(Args...) holding any handler; its associated
// executor is the one of the handler it holds. The held handler is moved out and its storage
// freed before it is called.
template <class... Args>
class ErasedHandler {
 public:
  using executor_type = asio::any_io_executor;

  template <class Handler,
            class = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, ErasedHandler>>>
  ErasedHandler(Handler&& handler, const executor_type& fallback)
      : executor_(asio::get_associated_executor(handler, fallback)),
        held_(std::make_unique<Held<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}
  ErasedHandler(ErasedHandler&&) noexcept = default;
  ErasedHandler& operator=(ErasedHandler&&) noexcept = default;

  executor_type get_executor() const noexcept { return executor_; }
  void operator()(Args... args) { held_.release()->invoke(std::forward<Args>(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    // Calls the handler and deletes this.
    virtual void invoke(Args... args) = 0;
  };
  template <class Handler>
  struct Held final : Base {
    template <class H>
    explicit Held(H&& h) : handler(std::forward<H>(h)) {}
    void invoke(Args... args) override {
      Handler h(std::move(handler));
      delete this;
      std::move(h)(std::forward<Args>(args)...);
    }
    Handler handler;
  };

  executor_type executor_;
  std::unique_ptr<Base> held_;
};

class TestStream {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = ErasedHandler<beast::error_code, std::size_t>;
  using DoneHandler = ErasedHandler<beast::error_code>;

  // TLS when `tls` is given; it must outlive the stream.
  TestStream(asio::io_context& io, asio::ssl::context* tls);
  ~TestStream();
  TestStream(const TestStream&) = delete;
  TestStream& operator=(const TestStream&) = delete;

  executor_type get_executor() noexcept;
  // The TCP stream at the bottom (the one the TLS stream runs on, with TLS).
  beast::tcp_stream& tcp() noexcept;
  bool tls() const noexcept;

  void asyncConnect(const asio::ip::tcp::endpoint& endpoint, DoneHandler handler);
  // TLS only: the client handshake, sending `host` as SNI and checking the certificate for it.
  void asyncHandshake(const std::string& host, DoneHandler handler);

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    readSome(std::vector<asio::mutable_buffer>(asio::buffer_sequence_begin(buffers),
                                               asio::buffer_sequence_end(buffers)),
             IoHandler(std::forward<Handler>(handler), get_executor()));
  }
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    writeSome(std::vector<asio::const_buffer>(asio::buffer_sequence_begin(buffers),
                                              asio::buffer_sequence_end(buffers)),
              IoHandler(std::forward<Handler>(handler), get_executor()));
  }

  // The WebSocket stream's closing steps: the real stream's teardown (TLS shutdown, or TCP
  // shutdown), and closing the socket.
  friend void teardown(beast::role_type role, TestStream& stream, beast::error_code& ec) {
    stream.teardownNow(role, ec);
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, TestStream& stream, Handler&& handler) {
    stream.asyncTeardown(role, DoneHandler(std::forward<Handler>(handler), stream.get_executor()));
  }
  friend void beast_close_socket(TestStream& stream) { stream.closeSocket(); }

 private:
  void readSome(std::vector<asio::mutable_buffer> buffers, IoHandler handler);
  void writeSome(std::vector<asio::const_buffer> buffers, IoHandler handler);
  void teardownNow(beast::role_type role, beast::error_code& ec);
  void asyncTeardown(beast::role_type role, DoneHandler handler);
  void closeSocket();

  struct Layers;
  std::unique_ptr<Layers> layers_;
};

// Runs `io` until `done` or `limit`; on timeout calls `cancel` and runs the handlers
// it completes.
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

// A completion handler for any signature void(error_code[, size_t]) that records the error
// code and sets the flag runFor() waits for.
struct Completion {
  bool* done;
  beast::error_code* ec;
  void operator()(beast::error_code e, std::size_t = 0) const {
    *ec = e;
    *done = true;
  }
};

}  // namespace testsupport::wsclient
