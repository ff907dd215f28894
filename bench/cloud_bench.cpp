// The cloud view's two costly paths.
//
// Recognition: one faceRecognition() of a camera-like 640x480 frame (PNG encoding, Base64, the
// envelope, the credential mask of the client's log line, the send to a fake socket), beside
// its PNG encoding alone and beside libpng with its default settings (zlib level 6, adaptive
// filtering). Counters: "bytes" the PNG size, "ratio" that size over libpng's, "speedup" libpng's
// median time over PngEncoder's, "x_png" the median recognition over the median encoding.
//
// Bring-up: the time from attaching an OmbrelView to its first event 20000, against the
// in-process simulator and its RTC room server over loopback, signalling only and with real
// media, paired in every iteration with a bare Beast client that opens the same WebSocket, sends
// CONNECT and reads the reply (see BM_AttachToModulesLoaded).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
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
#include "korvu/KorvuRtcRoomFactory.h"
#include "korvu/net/NetRoomFactory.h"
#include "platform/AppInfo.h"
#include "platform/Image.h"
#include "platform/ImageView.h"
#include "platform/PngEncoder.h"
#include "platform/RunLoop.h"
#include "platform/Window.h"
#include "platform/headless/HeadlessAppInfo.h"
#include "sim/RoomServer.h"
#include "sim/Simulator.h"
#include "testsupport/FakeMediaEngine.h"
#include "testsupport/FakeWebSocket.h"
#include "testsupport/MediaGrant.h"
#include "testsupport/SimClient.h"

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

// The simulator, with its own RTC room server, for the whole run; one per room mode.
struct Service {
  explicit Service(const dhsim::SimulatorOptions& options) : sim(options) {
    started = sim.start() && sim.roomServer() != nullptr;
  }
  dhsim::Simulator sim;
  bool started = false;
};

// media: the room is a real WebRTC peer (dh-sim's default); otherwise signalling only, with
// placeholder SDP and media reported as flowing at once (the library's default).
Service& service(bool media) {
  static Service* services[2] = {};  // never destroyed: benchmarks may run in any order
  if (!services[media]) {
    dhsim::SimulatorOptions options;
    options.roomOptions.media = media;
    services[media] = new Service(options);
  }
  return *services[media];
}

// The kit against its reference in every iteration, so both see the same machine:
//   kit:  OmbrelView attached to a window until its first event 20000 (widget off, so
//         readiness waits for the digital human alone: CONNECT, the room join, the video);
//   bare: a bare Beast client (testsupport::SimClient) that opens the same WebSocket, sends
//         CONNECT and reads the reply.
// Counters: p50 of each side and "x_bare" the median of the per-iteration ratios.
void BM_AttachToModulesLoaded(benchmark::State& state) {
  const bool media = state.range(0) != 0;
  quietLogs();
  grantMedia();
  Service& svc = service(media);
  if (!svc.started) {
    state.SkipWithError("simulator did not start");
    return;
  }
  if (media) {
    // Media stays on this machine, as the demo app does for a local service.
    korvu::net::NetRoomOptions roomOptions;
    roomOptions.localAddresses = {"127.0.0.1"};
    korvu::KorvuRtcRoomFactory::setFactory(
        std::make_shared<korvu::net::NetRoomFactory>(roomOptions));
  } else {
    // The room's SDP is a stand-in: so is the kit's engine, which reports the offered size.
    testsupport::FakeMediaEngine::installForNetworkRooms();
  }
  auto loop = RunLoop::create(RunLoop::ClockKind::Real);
  RunLoop::setMain(loop);
  auto window = platform::Window::create({0, 0, 720, 1280});
  auto settings = ombrel::OmbrelSettings::create();
  settings->showWidget = false;
  settings->webSocketUrl = svc.sim.url();
  auto listener = std::make_shared<NullListener>();
  const std::string connect =
      ombrel::OmbrelView::initWithFrame({0, 0, 720, 1280}, settings, nullptr)
          ->private_getConnectMessage();
  std::vector<double> kit, bare, ratio;
  for (auto _ : state) {
    auto view = ombrel::OmbrelView::initWithFrame({0, 0, 720, 1280}, settings, nullptr);
    view->delegate = listener;
    listener->ready = 0;
    auto start = Clock::now();
    window->addSubview(view);
    const bool ready =
        loop->runUntil([&] { return listener->ready > 0; }, std::chrono::seconds(20));
    const double kitMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    start = Clock::now();
    testsupport::SimClient client;
    const bool replied = client.connect(svc.sim.port(), dhsim::Simulator::kSignallingPath) &&
                         client.send(connect) && client.read().ok;
    const double bareMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    state.PauseTiming();
    client.close();
    view->removeFromSuperview();
    view.reset();
    loop->runUntil([&] { return svc.sim.roomServer()->openSessions() == 0; },
                   std::chrono::seconds(5));
    loop->runFor(std::chrono::milliseconds(5));
    state.ResumeTiming();
    if (!ready || !replied) {
      state.SkipWithError(ready ? "no CONNECT reply" : "no event 20000");
      break;
    }
    kit.push_back(kitMs);
    bare.push_back(bareMs);
    ratio.push_back(kitMs / bareMs);
  }
  if (!kit.empty()) {
    state.counters["p50_kit_ms"] = median(kit);
    state.counters["p50_bare_ms"] = median(bare);
    state.counters["x_bare"] = median(ratio);
  }
  window.reset();
  loop->runFor(std::chrono::milliseconds(20));
  RunLoop::setMain(nullptr);
  platform::AppInfo::setShared(nullptr);
  korvu::KorvuRtcRoomFactory::setFactory(nullptr);
}
BENCHMARK(BM_AttachToModulesLoaded)
    ->ArgName("media")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
