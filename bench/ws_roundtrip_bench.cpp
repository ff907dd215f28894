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
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BareWebSocket.h"
#include "platform/RunLoop.h"
#include "platform/net/BeastWebSocket.h"

namespace {

using Clock = std::chrono::steady_clock;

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
  auto loop = platform::RunLoop::create(platform::RunLoop::ClockKind::Real);
  platform::RunLoop::setMain(loop);
  auto listener = std::make_shared<Listener>();
  auto socket = platform::net::BeastWebSocket::create(
      "ws://127.0.0.1:" + std::to_string(bench::echoServerPort()) + "/bench");
  socket->setListener(listener);
  socket->open();
  if (!loop->runUntil([&] { return listener->opened || !listener->failed.empty(); }) ||
      !listener->opened) {
    state.SkipWithError(("could not open: " + listener->failed).c_str());
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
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
BENCHMARK(BM_BeastWebSocketRoundTrip)->UseRealTime();

void BM_BareBeastRoundTrip(benchmark::State& state) {
  bench::BareWebSocket ws(bench::echoServerPort(), "/bench");
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    ws.write(kPayload);
    ws.read();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportMedian(state, micros);
}
BENCHMARK(BM_BareBeastRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
