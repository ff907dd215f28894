// A round trip through the signalling client and the simulator (a TEXT_QUERY sent, its answer
// received on the main run loop) paired with a bare synchronous Beast client doing the same
// against the same simulator: both are timed in every iteration, one after the other, so they
// see the same machine. "kit_p50_us" and "bare_p50_us" are the medians, "ratio" kit ÷ bare.
// "load" busy threads run beside them for the benchmark's duration (a load average of about
// that many); they stop with it, and never run longer than kLoadLimit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BareWebSocket.h"
#include "core/signalling/DigitalHumanClient.h"
#include "core/util/DHLogger.h"
#include "sim/Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::RunLoop;

constexpr auto kLoadLimit = std::chrono::seconds(60);

const std::string kQuery = R"({"action":"TEXT_QUERY","requestId":"bench","body":"你好"})";

dhsim::Simulator& simulator() {
  static dhsim::Simulator* sim = [] {
    auto* s = new dhsim::Simulator();
    s->start();
    return s;
  }();
  return *sim;
}

// Busy threads that keep the machine's run queue at `threads` more than it was.
class Load {
 public:
  explicit Load(int threads) {
    const auto end = Clock::now() + kLoadLimit;
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, end, i] {
        double x = 1.0 + i;
        while (!stop_.load(std::memory_order_relaxed) && Clock::now() < end) {
          for (int k = 0; k < 10000; ++k) x = std::sqrt(x * x + 1.0);
          benchmark::DoNotOptimize(x);
        }
      });
    }
  }
  ~Load() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class Counting : public tavelin::DigitalHumanClientDelegate {
 public:
  void onDigitalHumanClientEvent(int32_t, const tavelin::DHEventObject&) override {}
  void onMessage(const tavelin::DHMessage&) override { ++received; }
  size_t received = 0;
};

double median(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void BM_ClientVersusBareRoundTrip(benchmark::State& state) {
  tavelin::DHLogger::setLevel(4);
  auto loop = RunLoop::create(RunLoop::ClockKind::Real);
  RunLoop::setMain(loop);
  auto client = tavelin::DigitalHumanClient::create();
  auto listener = std::make_shared<Counting>();
  client->delegate = listener;
  auto config = std::make_shared<tavelin::ClientConfig>();
  config->url = simulator().url();
  config->heartbeatEnabled = false;
  client->initWebSocket(R"({"action":"CONNECT","body":"{}"})", config);
  if (!loop->runUntil([&] { return listener->received >= 1; })) {
    state.SkipWithError("no CONNECT reply");
    return;
  }

  bench::BareWebSocket ws(simulator().port(), dhsim::Simulator::kSignallingPath);
  ws.write(R"({"action":"CONNECT","body":"{}"})");
  ws.read();

  std::vector<double> kit, bare;
  {
    Load load(static_cast<int>(state.range(0)));
    for (auto _ : state) {
      auto start = Clock::now();
      const size_t want = listener->received + 1;
      client->sendMessage(kQuery);
      loop->runUntil([&] { return listener->received >= want; });
      auto mid = Clock::now();
      ws.write(kQuery);
      ws.read();
      auto end = Clock::now();
      kit.push_back(std::chrono::duration<double, std::micro>(mid - start).count());
      bare.push_back(std::chrono::duration<double, std::micro>(end - mid).count());
    }
  }
  if (!kit.empty()) {
    const double k = median(kit), b = median(bare);
    state.counters["kit_p50_us"] = k;
    state.counters["bare_p50_us"] = b;
    state.counters["ratio"] = b > 0 ? k / b : 0;
  }
  client->isDestroy = true;
  client->destroy();
  client.reset();
  loop->runFor(std::chrono::milliseconds(10));
  RunLoop::setMain(nullptr);
  tavelin::DHLogger::setLevel(1);
}
BENCHMARK(BM_ClientVersusBareRoundTrip)
    ->ArgName("load")
    ->Arg(0)
    ->Arg(20)
    ->Iterations(3000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
