// Loopback round trip of a 300-byte text frame, echoed by a small Beast server in this binary:
// through BeastWebSocket (send on the main run loop, wait there for the message callback)
// beside a bare synchronous Beast client doing the same. The "p50_us" counter is the median
// round trip of the iterations.
#if defined(__SANITIZE_THREAD__)
// Asio uses std::atomic_thread_fence, which ThreadSanitizer does not model; GCC warns about
// every use in the headers.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/net/BeastWebSocket.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Echoes every message on every connection, one thread per connection; lives for the process.
class EchoServer {
 public:
  // Created on first use and never deleted, so the detached accept thread can keep using its
  // members until the process ends.
  static EchoServer& shared() {
    static EchoServer* server = new EchoServer();
    return *server;
  }
  unsigned short port() const { return port_; }

 private:
  // Port 0 lets the system pick a free port, which is read back before the thread starts. The
  // acceptor is already listening when the constructor returns, so a client may connect at once.
  // All socket calls are synchronous, so ioc_ is never run.
  EchoServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    std::thread([this] {
      for (;;) {
        tcp::socket socket(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        // The connection's thread owns the moved socket, leaving this loop free to accept the next
        // client.
        std::thread(serve, std::move(socket)).detach();
      }
    }).detach();
  }
  // Echoes until the first error, which includes the client closing the connection. Disabling
  // Nagle's algorithm and automatic fragmentation sends each echo at once as a single frame, so
  // the timing does not include waits for more data.
  static void serve(tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.auto_fragment(false);
    ws.accept(ec);
    beast::flat_buffer buffer;
    while (!ec) {
      ws.read(buffer, ec);
      if (ec) break;
      // Replies with the same kind of message, text or binary, as the one received.
      ws.text(ws.got_text());
      ws.write(buffer.data(), ec);
      // read() appends to the buffer, so without this the second echo of a 300-byte message would
      // carry 600 bytes.
      buffer.consume(buffer.size());
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
};

// Pads the body so that the whole message is exactly 300 bytes: the prefix is 51, the closing
// quote and brace are 2, and 247 x's fill the rest.
const std::string kPayload = [] {
  std::string s = "{\"action\":\"TEXT_QUERY\",\"requestId\":\"bench\",\"body\":\"";
  s.append(300 - s.size() - 2, 'x');
  return s + "\"}";
}();

// Reorders micros in place, only as far as needed to put the middle element in position. With an
// even count it takes the upper of the two middle values: 10, 20, 30, 40 gives 30. With no samples
// it sets no counters.
void reportMedian(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["bytes"] = static_cast<double>(kPayload.size());
}

struct Listener : platform::WebSocketListener {
  void onWebSocketOpened(platform::WebSocket&) override { opened = true; }
  void onWebSocketText(platform::WebSocket&, const std::string&) override { ++received; }
  void onWebSocketFailed(platform::WebSocket&, const platform::WebSocketError& e) override {
    failed = e.description;
  }
  bool opened = false;
  size_t received = 0;
  std::string failed;
};

void BM_BeastWebSocketRoundTrip(benchmark::State& state) {
  // The round trips are timed against real network traffic, so the loop runs on the real clock.
  auto loop = platform::RunLoop::create(platform::RunLoop::ClockKind::Real);
  platform::RunLoop::setMain(loop);
  auto listener = std::make_shared<Listener>();
  auto socket = platform::net::BeastWebSocket::create(
      "ws://127.0.0.1:" + std::to_string(EchoServer::shared().port()) + "/bench");
  socket->setListener(listener);
  socket->open();
  // The wait ends on success or on a reported failure, so opened is checked again to tell them
  // apart.
  if (!loop->runUntil([&] { return listener->opened || !listener->failed.empty(); }) ||
      !listener->opened) {
    state.SkipWithError(("could not open: " + listener->failed).c_str());
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    // Taken before sending, so the reply cannot be counted too early: with 7 received, the loop
    // waits for 8.
    size_t want = listener->received + 1;
    socket->sendText(kPayload);
    loop->runUntil([&] { return listener->received >= want; });
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportMedian(state, micros);
  socket->close();
  socket.reset();
  platform::RunLoop::setMain(nullptr);
}
// Much of a round trip is spent waiting or on other threads, which the calling thread's CPU time
// would miss.
BENCHMARK(BM_BeastWebSocketRoundTrip)->UseRealTime();

// Uses the same payload, server and path as the other benchmark, but writes and reads block on the
// calling thread with no run loop between them. That makes the difference between the medians the
// cost of the wrapper and its loop.
void BM_BareBeastRoundTrip(benchmark::State& state) {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), EchoServer::shared().port()));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.auto_fragment(false);
  ws.handshake("127.0.0.1", "/bench");
  ws.text(true);
  beast::flat_buffer buffer;
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    ws.write(asio::buffer(kPayload));
    ws.read(buffer);
    // Empties the buffer so that replies do not pile up across iterations.
    buffer.consume(buffer.size());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportMedian(state, micros);
  ws.close(websocket::close_code::normal);
}
BENCHMARK(BM_BareBeastRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
