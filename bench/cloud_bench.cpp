// The cloud view's two costly paths.
//
// Recognition: one faceRecognition() of a camera-like 640x480 frame (PNG encoding, Base64, the
// envelope, the credential mask of the client's log line, the send to a fake socket), beside
// its PNG encoding alone and beside libpng with its default settings (zlib level 6, adaptive
// filtering). Counters: "bytes" the PNG size, "ratio" that size over libpng's, "speedup" libpng's
// median time over PngEncoder's, "x_png" the median recognition over the median encoding.
//
// Bring-up: the time from attaching an OmbrelView to its first event 20000, against the
// in-process simulator and its RTC room server over loopback (widget off, so readiness waits
// for the digital human alone), beside a bare Beast client that opens the same WebSocket, sends
// CONNECT and reads the reply. "p50_ms" is the median.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/CameraFrame.h"
#include "bench/LibpngReference.h"
#include "cloud/OmbrelView.h"
#include "core/session/DigitalHumanView.h"
#include "core/util/DHLogger.h"
#include "core/widget/DHWidgetWebView.h"
#include "platform/AppInfo.h"
#include "platform/Image.h"
#include "platform/ImageView.h"
#include "platform/PngEncoder.h"
#include "platform/RunLoop.h"
#include "platform/Window.h"
#include "platform/headless/HeadlessAppInfo.h"
#include "sim/RoomServer.h"
#include "sim/Simulator.h"
#include "testsupport/FakeWebSocket.h"
#include "testsupport/MediaGrant.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::RunLoop;

using bench::cameraFrame;
using bench::encodeWithLibpng;
using bench::libpngSize;

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void BM_PngLibpngDefaults(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = encodeWithLibpng(cameraFrame());
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["ratio"] = 1.0;
}
BENCHMARK(BM_PngLibpngDefaults)->Unit(benchmark::kMillisecond);

void BM_PngEncoder(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = platform::PngEncoder::encode(cameraFrame());
    bytes = png ? png->size() : 0;
    benchmark::DoNotOptimize(png);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["ratio"] = static_cast<double>(bytes) / static_cast<double>(libpngSize());
}
BENCHMARK(BM_PngEncoder)->Unit(benchmark::kMillisecond);

// Both encoders on the same frame in every iteration: "speedup" is libpng's median time over
// PngEncoder's, "ratio" PngEncoder's size over libpng's.
void BM_PngEncoderBesideLibpng(benchmark::State& state) {
  std::vector<double> ours, theirs;
  size_t ourBytes = 0, theirBytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto a = platform::PngEncoder::encode(cameraFrame());
    const auto t1 = Clock::now();
    auto b = encodeWithLibpng(cameraFrame());
    const auto t2 = Clock::now();
    ourBytes = a ? a->size() : 0;
    theirBytes = b.size();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  state.counters["ours_p50_ms"] = median(ours);
  state.counters["libpng_p50_ms"] = median(theirs);
  state.counters["speedup"] = median(theirs) / median(ours);
  state.counters["ratio"] = static_cast<double>(ourBytes) / static_cast<double>(theirBytes);
}
BENCHMARK(BM_PngEncoderBesideLibpng)->Unit(benchmark::kMillisecond)->MinTime(5.0);

// Log lines go to a sink that only counts, so the console costs nothing; the mask still runs.
std::atomic<size_t> gSunk{0};
void quietLogs() {
  tavelin::DHLogger::setLevel(1);
  tavelin::DHLogger::setConsoleSink([](std::string_view line) { gSunk += line.size(); });
}

void grantMedia() { testsupport::installAppWithMediaGranted(); }

class NullListener : public ombrel::OmbrelDelegate {
 public:
  void onOmbrelEventUpdate(int32_t event, const tavelin::DHEventObject&) override {
    if (event == ombrel::DH_CLOUD_MODULES_LOADED) ++ready;
  }
  int ready = 0;
};

void BM_FaceRecognition(benchmark::State& state) {
  quietLogs();
  grantMedia();
  auto loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  RunLoop::setMain(loop);
  {
    testsupport::FakeWebSocketFactory sockets;
    auto settings = ombrel::OmbrelSettings::create();
    settings->usingVideo = true;
    settings->showWidget = false;
    settings->appKey = "bench-key";
    settings->token = "bench-token";
    settings->webSocketUrl = "ws://service.test/cloud/digital-human-demonstration";
    auto window = platform::Window::create({0, 0, 720, 1280});
    auto view = ombrel::OmbrelView::initWithFrame({0, 0, 720, 1280}, settings, nullptr);
    window->addSubview(view);
    sockets.last()->raiseOpened();
    view->onDigitalHumanEventUpdate(tavelin::DH_LIB_OPENING, {});
    view->onDigitalHumanEventUpdate(tavelin::DH_LIB_OPEN, {});
    view->onCameraRecord(cameraFrame());
    auto socket = sockets.last();
    socket->clearSent();
    // Each iteration also times the PNG encoding of the same frame alone, right beside it, so
    // that "x_png" (median recognition over median encoding) holds on a busy machine too. The
    // two take turns going first: the second finds the encoder's pool threads just awake.
    std::vector<double> whole, png;
    size_t bytes = 0;
    bool aloneFirst = true;
    const auto timeAlone = [&png] {
      const auto t0 = Clock::now();
      auto alone = platform::PngEncoder::encode(cameraFrame());
      benchmark::DoNotOptimize(alone);
      png.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    for (auto _ : state) {
      state.PauseTiming();
      if (aloneFirst) timeAlone();
      state.ResumeTiming();
      const auto t1 = Clock::now();
      view->faceRecognition();
      const auto t2 = Clock::now();
      state.PauseTiming();
      if (!aloneFirst) timeAlone();
      aloneFirst = !aloneFirst;
      whole.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      if (socket->sent().size() != 1) {
        state.SkipWithError("no recognition message sent");
        break;
      }
      bytes = socket->sent().back().text.size();
      socket->clearSent();
      state.ResumeTiming();
    }
    state.counters["message_bytes"] = static_cast<double>(bytes);
    if (!whole.empty()) {
      const double w = median(whole), p = median(png);
      state.counters["p50_ms"] = w;
      state.counters["png_p50_ms"] = p;
      state.counters["x_png"] = w / p;
    }
    view->removeFromSuperview();
    loop->runUntilIdle();
  }
  RunLoop::setMain(nullptr);
  platform::AppInfo::setShared(nullptr);
}
BENCHMARK(BM_FaceRecognition)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// ------------------------------------------------------------------------- bring-up

// The simulator, with its own RTC room server, for the whole run.
struct Service {
  explicit Service(const dhsim::SimulatorOptions& options) : sim(options) {
    started = sim.start() && sim.roomServer() != nullptr;
  }
  dhsim::Simulator sim;
  bool started = false;
};

Service& service() {
  static const dhsim::SimulatorOptions options;
  static Service* s = new Service(options);  // never destroyed: benchmarks may run in any order
  return *s;
}

void reportMedian(benchmark::State& state, const std::vector<double>& millis) {
  if (!millis.empty()) state.counters["p50_ms"] = median(millis);
}

void BM_AttachToModulesLoaded(benchmark::State& state) {
  quietLogs();
  grantMedia();
  Service& svc = service();
  if (!svc.started) {
    state.SkipWithError("simulator did not start");
    return;
  }
  auto loop = RunLoop::create(RunLoop::ClockKind::Real);
  RunLoop::setMain(loop);
  auto window = platform::Window::create({0, 0, 720, 1280});
  auto settings = ombrel::OmbrelSettings::create();
  settings->showWidget = false;
  settings->webSocketUrl = svc.sim.url();
  auto listener = std::make_shared<NullListener>();
  std::vector<double> millis;
  for (auto _ : state) {
    auto view = ombrel::OmbrelView::initWithFrame({0, 0, 720, 1280}, settings, nullptr);
    view->delegate = listener;
    listener->ready = 0;
    const auto start = Clock::now();
    window->addSubview(view);
    const bool ready =
        loop->runUntil([&] { return listener->ready > 0; }, std::chrono::seconds(10));
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    state.PauseTiming();
    view->removeFromSuperview();
    view.reset();
    loop->runUntil([&] { return svc.sim.roomServer()->openSessions() == 0; },
                   std::chrono::seconds(5));
    loop->runFor(std::chrono::milliseconds(5));
    state.ResumeTiming();
    if (!ready) {
      state.SkipWithError("no event 20000");
      break;
    }
  }
  reportMedian(state, millis);
  window.reset();
  loop->runFor(std::chrono::milliseconds(20));
  RunLoop::setMain(nullptr);
  platform::AppInfo::setShared(nullptr);
}
BENCHMARK(BM_AttachToModulesLoaded)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareConnectAndReply(benchmark::State& state) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  using tcp = asio::ip::tcp;
  Service& svc = service();
  auto settings = ombrel::OmbrelSettings::create();
  auto view = ombrel::OmbrelView::initWithFrame({0, 0, 720, 1280}, settings, nullptr);
  const std::string connect = view->private_getConnectMessage();
  asio::io_context ioc;
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = Clock::now();
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), svc.sim.port()));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", dhsim::Simulator::kSignallingPath);
    ws.text(true);
    ws.write(asio::buffer(connect));
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    state.PauseTiming();
    boost::system::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    state.ResumeTiming();
  }
  reportMedian(state, millis);
}
BENCHMARK(BM_BareConnectAndReply)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
