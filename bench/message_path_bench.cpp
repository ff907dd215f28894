// What one incoming service message costs on the main thread, each path beside one
// nlohmann::json parse of the same text, both timed in every iteration ("x_parse" is the
// median of the kit over the median of the parse):
//
// - BM_MessageToListenerAndWidget: a 2 MB message from the socket callback through the client,
//   the session view and the cloud view to the host listener and the widget page's script
//   (widget on; the page is the headless web view, which keeps the script).
// - BM_MessageThroughCloudView: the same with the widget off.
// - BM_ClientPerMessage: the client alone (receive, classify, mask and log, hand on), 300 B
//   messages, 64 of them per iteration beside 64 parses.
// - BM_RssAfterLargeMessages: the resident set after ten 2 MB messages through the whole path
//   (widget on) minus the resident set before them ("growth_mb", the largest of the
//   iterations). The page's own record of scripts is cleared first: it stands for the web
//   engine, whose memory is not the kit's. With the fake socket the text is made by the
//   benchmark on the main thread; BM_RssAfterLargeMessagesOverLoopback has it read from a real
//   socket, as in a host app.
//
// Logging: level 1 to a sink that only counts ("log" 1), as a host app runs by default, or
// level 4 ("log" 0). The credential mask runs on every written line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/OmbrelView.h"
#include "core/signalling/DigitalHumanClient.h"
#include "core/util/DHLogger.h"
#include "core/widget/DHWidgetWebView.h"
#include "platform/AppInfo.h"
#include "platform/RunLoop.h"
#include "platform/Window.h"
#include "platform/headless/HeadlessWebView.h"
#include "sim/Simulator.h"
#include "testsupport/FakeWebSocket.h"
#include "testsupport/MediaGrant.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::RunLoop;

constexpr size_t kLarge = 2u << 20;

// A service message of about `bytes` bytes: an envelope whose body holds a Base64 image and a
// credential (so the mask has work on every line that shows it).
std::string message(size_t bytes, const char* action = "DOWN_CLIENT_IMAGE") {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(3);
  std::string head =
      std::string(R"({"action":")") + action + R"(","requestId":"bench","body":{"image":")";
  std::string tail = R"(","clientToken":"secret"}})";
  std::string fill(bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0, 'A');
  for (auto& c : fill) c = kAlphabet[rng() % 64];
  return head + fill + tail;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

size_t gSunk = 0;
void setLogging(bool on) {
  tavelin::DHLogger::setLevel(on ? 1 : 4);
  tavelin::DHLogger::setConsoleSink([](std::string_view line) { gSunk += line.size(); });
}
void restoreLogging() {
  tavelin::DHLogger::setConsoleSink(nullptr);
  tavelin::DHLogger::setLevel(1);
}

void report(benchmark::State& state, const std::vector<double>& kit,
            const std::vector<double>& parse) {
  const double k = median(kit), p = median(parse);
  state.counters["kit_ms"] = k;
  state.counters["parse_ms"] = p;
  state.counters["x_parse"] = p > 0 ? k / p : 0;
}

// The host app's listener: reads each message's size, as a listener that uses it would.
class HostListener : public ombrel::OmbrelDelegate {
 public:
  void onOmbrelEventUpdate(int32_t, const tavelin::DHEventObject&) override {}
  void onMessage(const std::string& message) override {
    ++received;
    bytes += message.size();
  }
  size_t received = 0;
  size_t bytes = 0;
};

// An attached cloud view whose signalling socket is open and fake.
struct CloudPath {
  explicit CloudPath(bool widget) {
    testsupport::installAppWithMediaGranted();
    loop = RunLoop::create(RunLoop::ClockKind::Virtual);
    RunLoop::setMain(loop);
    sockets = std::make_unique<testsupport::FakeWebSocketFactory>();
    auto settings = ombrel::OmbrelSettings::create();
    settings->showWidget = widget;
    // Nothing listens there: the page never loads, its scripts are still evaluated.
    settings->widgetUrl = "http://127.0.0.1:9/cloud/mobile/widget";
    settings->webSocketUrl = "ws://service.test/cloud/digital-human-demonstration";
    window = platform::Window::create({0, 0, 720, 1280});
    view = ombrel::OmbrelView::initWithFrame({0, 0, 720, 1280}, settings, nullptr);
    listener = std::make_shared<HostListener>();
    view->delegate = listener;
    window->addSubview(view);
    loop->runUntilIdle();
    sockets->last()->raiseOpened();
    loop->runUntilIdle();
  }
  ~CloudPath() {
    view->removeFromSuperview();
    view.reset();
    window.reset();
    loop->runUntilIdle();
    sockets.reset();
    RunLoop::setMain(nullptr);
    platform::AppInfo::setShared(nullptr);
  }
  std::shared_ptr<platform::headless::HeadlessWebView> page() const {
    if (!view->widgetWebview) return nullptr;
    return std::dynamic_pointer_cast<platform::headless::HeadlessWebView>(
        view->widgetWebview->webview);
  }
  // One message from the socket callback until the main loop has nothing left to do.
  void deliver(const std::string& text) {
    sockets->last()->raiseText(text);
    loop->runUntilIdle();
  }

  std::shared_ptr<RunLoop> loop;
  std::unique_ptr<testsupport::FakeWebSocketFactory> sockets;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<ombrel::OmbrelView> view;
  std::shared_ptr<HostListener> listener;
};

void runCloudPath(benchmark::State& state, bool widget) {
  setLogging(state.range(0) != 0);
  const std::string text = message(kLarge);
  {
    CloudPath path(widget);
    if (widget && !path.page()) {
      state.SkipWithError("no widget page");
      return;
    }
    std::vector<double> kit, parse;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      path.deliver(text);
      const auto t1 = Clock::now();
      // The parse timed is the second, on a warm heap.
      benchmark::DoNotOptimize(nlohmann::json::parse(text));
      const auto t1b = Clock::now();
      {
        // Parsed and freed, as the kit's document is.
        auto parsed = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(parsed);
      }
      const auto t2 = Clock::now();
      kit.push_back(millis(t1 - t0));
      parse.push_back(millis(t2 - t1b));
    }
    if (path.listener->received != kit.size()) state.SkipWithError("a message was lost");
    if (widget && path.page()->evaluatedScripts().empty()) state.SkipWithError("no script");
    report(state, kit, parse);
  }
  restoreLogging();
}

void BM_MessageToListenerAndWidget(benchmark::State& state) { runCloudPath(state, true); }
BENCHMARK(BM_MessageToListenerAndWidget)
    ->ArgName("log")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_MessageThroughCloudView(benchmark::State& state) { runCloudPath(state, false); }
BENCHMARK(BM_MessageThroughCloudView)
    ->ArgName("log")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

class CountingClientListener : public tavelin::DigitalHumanClientDelegate {
 public:
  void onDigitalHumanClientEvent(int32_t, const tavelin::DHEventObject&) override {}
  void onMessage(const tavelin::DHMessage& m) override {
    ++received;
    bytes += m.isText() ? m.text().size() : 0;
  }
  size_t received = 0;
  size_t bytes = 0;
};

void BM_ClientPerMessage(benchmark::State& state) {
  constexpr int kBatch = 64;
  const std::string text = message(static_cast<size_t>(state.range(0)));
  setLogging(state.range(1) != 0);
  auto loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  RunLoop::setMain(loop);
  {
    testsupport::FakeWebSocketFactory factory;
    auto client = tavelin::DigitalHumanClient::create();
    auto listener = std::make_shared<CountingClientListener>();
    client->delegate = listener;
    auto config = std::make_shared<tavelin::ClientConfig>();
    config->heartbeatEnabled = false;
    client->initWebSocket("", config);
    factory.last()->raiseOpened();
    auto socket = factory.last();
    std::vector<double> kit, parse;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      for (int i = 0; i < kBatch; ++i) socket->raiseText(text);
      loop->runUntilIdle();
      const auto t1 = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        auto parsed = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(parsed);
      }
      const auto t2 = Clock::now();
      kit.push_back(millis(t1 - t0) * 1000.0 / kBatch);
      parse.push_back(millis(t2 - t1) * 1000.0 / kBatch);
    }
    const double k = median(kit), p = median(parse);
    state.counters["kit_us"] = k;
    state.counters["parse_us"] = p;
    state.counters["x_parse"] = p > 0 ? k / p : 0;
    client->destroy();
  }
  RunLoop::setMain(nullptr);
  restoreLogging();
}
BENCHMARK(BM_ClientPerMessage)
    ->ArgNames({"bytes", "log"})
    ->Args({300, 1})
    ->Args({300, 0})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

// The resident set in bytes (from /proc/self/statm).
double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * 4096.0;
}

void BM_RssAfterLargeMessages(benchmark::State& state) {
  setLogging(state.range(0) != 0);
  const std::string text = message(kLarge);
  {
    CloudPath path(true);
    if (!path.page()) {
      state.SkipWithError("no widget page");
      return;
    }
    // One small message first, so that what every message needs once is in place.
    path.deliver(message(300));
    path.page()->clearEvaluatedScripts();
    double worst = -1e300;
    for (auto _ : state) {
      const double before = residentBytes();
      for (int i = 0; i < 10; ++i) path.deliver(text);
      // The kit gives memory back a second after a burst of large messages.
      path.loop->advance(std::chrono::milliseconds(1100));
      path.page()->clearEvaluatedScripts();
      const double after = residentBytes();
      worst = std::max(worst, after - before);
    }
    state.counters["growth_mb"] = worst / (1024.0 * 1024.0);
    state.counters["rss_mb"] = residentBytes() / (1024.0 * 1024.0);
  }
  restoreLogging();
}
BENCHMARK(BM_RssAfterLargeMessages)
    ->ArgName("log")
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The same over loopback: the simulator sends the ten messages over a real WebSocket, so the
// frames are read on the socket's I/O thread and handed to the main loop as a host app's
// would be. The simulator lives in this process (its send buffers count too); it does not
// answer CONNECT, so no RTC room is joined.
void BM_RssAfterLargeMessagesOverLoopback(benchmark::State& state) {
  setLogging(state.range(0) != 0);
  const std::string text = message(kLarge);
  testsupport::installAppWithMediaGranted();
  {
    dhsim::SimulatorOptions options;
    options.serveRoom = false;
    dhsim::Simulator sim(options);
    if (!sim.start()) {
      state.SkipWithError("simulator did not start");
      return;
    }
    sim.setAnswerConnect(false);
    auto loop = RunLoop::create(RunLoop::ClockKind::Real);
    RunLoop::setMain(loop);
    {
      auto settings = ombrel::OmbrelSettings::create();
      settings->showWidget = true;
      settings->widgetUrl = "http://127.0.0.1:9/cloud/mobile/widget";
      settings->webSocketUrl = sim.url();
      auto window = platform::Window::create({0, 0, 720, 1280});
      auto view = ombrel::OmbrelView::initWithFrame({0, 0, 720, 1280}, settings, nullptr);
      auto listener = std::make_shared<HostListener>();
      view->delegate = listener;
      window->addSubview(view);
      auto page = [&] {
        return view->widgetWebview ? std::dynamic_pointer_cast<platform::headless::HeadlessWebView>(
                                         view->widgetWebview->webview)
                                   : nullptr;
      };
      // The socket opens on the main loop, which sends CONNECT.
      const bool connected = loop->runUntil(
          [&] { return !sim.messagesWithAction("CONNECT").empty(); }, std::chrono::seconds(10));
      auto deliver = [&](const std::string& m) {
        const size_t want = listener->received + 1;
        sim.sendText(m);
        return loop->runUntil([&] { return listener->received >= want; }, std::chrono::seconds(10));
      };
      if (!connected || !page() || !deliver(message(300))) {
        state.SkipWithError("no connection to the simulator");
      } else {
        // Settles what the first messages set up, and lets posted work run.
        loop->runFor(std::chrono::milliseconds(50));
        page()->clearEvaluatedScripts();
        double worst = -1e300;
        for (auto _ : state) {
          const double before = residentBytes();
          bool ok = true;
          for (int i = 0; i < 10 && ok; ++i) ok = deliver(text);
          // The kit gives memory back a second after a burst of large messages.
          loop->runFor(std::chrono::milliseconds(1100));
          page()->clearEvaluatedScripts();
          const double after = residentBytes();
          if (!ok) {
            state.SkipWithError("a message did not arrive");
            break;
          }
          worst = std::max(worst, after - before);
        }
        state.counters["growth_mb"] = worst / (1024.0 * 1024.0);
        state.counters["rss_mb"] = residentBytes() / (1024.0 * 1024.0);
      }
      view->removeFromSuperview();
      view.reset();
      window.reset();
      loop->runFor(std::chrono::milliseconds(20));
    }
    RunLoop::setMain(nullptr);
    sim.stop();
  }
  platform::AppInfo::setShared(nullptr);
  restoreLogging();
}
BENCHMARK(BM_RssAfterLargeMessagesOverLoopback)
    ->ArgName("log")
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
