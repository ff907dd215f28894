// The signalling client's own cost per incoming message (receive, classify, mask and log, hand
// to the listener) beside one nlohmann::json parse of the same text; and a loopback round trip
// through the client (a TEXT_QUERY answered by the simulator) beside a bare Beast client doing
// the same. "p50_us" is the median round trip. Logging: level 1 (on, to a counting sink) or 4.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/support/BareWebSocket.h"
#include "core/signalling/DigitalHumanClient.h"
#include "core/util/DHLogger.h"
#include "sim/Simulator.h"
#include "testsupport/FakeWebSocket.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::RunLoop;

// Builds valid JSON of exactly `bytes` characters whenever that exceeds the fixed head and tail,
// which take 61 + 26 = 87: for 300 the filler is 213 characters. A smaller request gets the bare
// 87-character message.
std::string message(size_t bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The fixed seed makes the text identical on every call, so the client and the bare parser work
  // on the same input.
  std::mt19937 rng(3);
  std::string head = R"({"action":"DOWN_CLIENT","requestId":"bench","body":{"image":")";
  std::string tail = R"(","clientToken":"secret"}})";
  // Sizes are unsigned, so without the comparison a small `bytes` would wrap round to a huge
  // filler.
  std::string fill(bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0, 'A');
  // 64 leaves out the array's terminating NUL; none of the characters needs escaping in JSON.
  for (auto& c : fill) c = kAlphabet[rng() % 64];
  return head + fill + tail;
}

class Counting : public tavelin::DigitalHumanClientDelegate {
 public:
  void onDigitalHumanClientEvent(int32_t, const tavelin::DHEventObject&) override {}
  void onMessage(const tavelin::DHMessage& m) override {
    ++received;
    bytes += m.isText() ? m.text().size() : 0;
  }
  size_t received = 0;
  size_t bytes = 0;
};

// The logger's level and sink are global, and the sink keeps the raw pointer, so `sunk` must stay
// alive until another sink is set.
void setLogging(bool on, size_t* sunk) {
  tavelin::DHLogger::setLevel(on ? 1 : 4);
  tavelin::DHLogger::setConsoleSink([sunk](std::string_view line) { *sunk += line.size(); });
}

void BM_ClientPerMessage(benchmark::State& state) {
  const std::string text = message(static_cast<size_t>(state.range(0)));
  size_t sunk = 0;
  setLogging(state.range(1) != 0, &sunk);
  auto loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  RunLoop::setMain(loop);
  testsupport::FakeWebSocketFactory factory;
  auto client = tavelin::DigitalHumanClient::create();
  auto listener = std::make_shared<Counting>();
  client->delegate = listener;
  auto config = std::make_shared<tavelin::ClientConfig>();
  config->heartbeatEnabled = false;
  client->initWebSocket("", config);
  // The fake socket is there to fetch only once initWebSocket has asked the factory for one, and
  // it must be open before text arrives.
  factory.last()->raiseOpened();
  // Nothing runs the loop here, so the time covers what raiseText does before it returns.
  for (auto _ : state) factory.last()->raiseText(text);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  client->destroy();
  client.reset();
  RunLoop::setMain(nullptr);
  tavelin::DHLogger::setConsoleSink(nullptr);
  tavelin::DHLogger::setLevel(1);
}
// 2 << 20 is 2 MiB (2,097,152 bytes); log 0 selects level 4 and log 1 selects level 1.
BENCHMARK(BM_ClientPerMessage)
    ->ArgNames({"bytes", "log"})
    ->Args({300, 0})
    ->Args({300, 1})
    ->Args({2 << 20, 0})
    ->Args({2 << 20, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_JsonParse(benchmark::State& state) {
  const std::string text = message(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParse)->Arg(300)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

// Reorders the caller's samples. With an even count it takes the upper middle one: of 4 samples,
// index 2, the third smallest.
void reportMedian(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
}

// Started on first use and shared by both round-trip benchmarks, whose setup calls it before
// timing begins. It is never destroyed.
dhsim::Simulator& simulator() {
  static dhsim::Simulator* sim = [] {
    auto* s = new dhsim::Simulator();
    s->start();
    return s;
  }();
  return *sim;
}

const std::string kQuery = R"({"action":"TEXT_QUERY","requestId":"bench","body":"你好"})";

void BM_ClientRoundTrip(benchmark::State& state) {
  size_t sunk = 0;
  setLogging(state.range(0) != 0, &sunk);
  auto loop = RunLoop::create(RunLoop::ClockKind::Real);
  RunLoop::setMain(loop);
  auto client = tavelin::DigitalHumanClient::create();
  auto listener = std::make_shared<Counting>();
  client->delegate = listener;
  auto config = std::make_shared<tavelin::ClientConfig>();
  config->url = simulator().url();
  config->heartbeatEnabled = false;
  client->initWebSocket(R"({"action":"CONNECT","body":"{}"})", config);
  // The CONNECT reply must be counted before timing starts, or the first query would take it for
  // its own answer.
  if (!loop->runUntil([&] { return listener->received >= 1; })) {
    state.SkipWithError("no CONNECT reply");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    // A target relative to the current count: with only the CONNECT reply received, the first
    // query waits for 2.
    size_t want = listener->received + 1;
    client->sendMessage(kQuery);
    loop->runUntil([&] { return listener->received >= want; });
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportMedian(state, micros);
  client->isDestroy = true;
  client->destroy();
  client.reset();
  // Lets work left on the loop by the teardown run while it is still the main loop.
  loop->runFor(std::chrono::milliseconds(10));
  RunLoop::setMain(nullptr);
  tavelin::DHLogger::setConsoleSink(nullptr);
  tavelin::DHLogger::setLevel(1);
}
// Wall time, because the thread spends much of a round trip waiting, which CPU time would miss.
BENCHMARK(BM_ClientRoundTrip)->ArgName("log")->Arg(0)->Arg(1)->UseRealTime();

void BM_BareBeastRoundTrip(benchmark::State& state) {
  bench::BareWebSocket ws(simulator().port(), dhsim::Simulator::kSignallingPath);
  ws.write(R"({"action":"CONNECT","body":"{}"})");
  // Consumes the CONNECT reply; otherwise each timed read would return the answer to the previous
  // message.
  ws.read();
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    ws.write(kQuery);
    ws.read();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportMedian(state, micros);
}
BENCHMARK(BM_BareBeastRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
