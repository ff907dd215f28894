// The WebRTC media engine over loopback against a webrtcbin peer, in one run:
// - FirstDecodedFrame: from the subscription's start (the offer handed to the engine) to the
//   first decoded frame in the remote view;
// - GlassToGlass: a frame number drawn into each published 640x480 frame as a bar code, read
//   back from the peer's decoded frame: time from handing the frame to the sink to decoding;
// - CpuPerSecond: process CPU time per wall second of a 640x480@30 publish plus a 720x1280@30
//   subscribe through the engine (the peers included), beside the same encode/decode pipelines
//   run bare (no WebRTC, no kit); the counter "ratio" is kit / bare. With the environment
//   variable DH_MEDIA_BENCH_THREADS set, each side's CPU per thread name goes to stderr.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "korvu/net/GstMediaEngine.h"
#include "platform/gst/GstRuntime.h"
#include "testsupport/GstPeer.h"

namespace {

using korvu::net::GstMediaEngine;
using korvu::net::MediaEngine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// CPU seconds per thread name of this process (threads of one name summed), from /proc.
std::map<std::string, double> threadCpu() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    out[text.substr(open + 1, close - open - 1)] += (utime + stime) / tick;
  }
  return out;
}

// With DH_MEDIA_BENCH_THREADS set: each thread name's share of the CPU seconds per wall second
// between `before` and now, on stderr.
void printThreadCpu(const char* what, const std::map<std::string, double>& before, double seconds) {
  if (!std::getenv("DH_MEDIA_BENCH_THREADS")) return;
  std::vector<std::pair<double, std::string>> rows;
  for (auto& [name, cpu] : threadCpu()) {
    auto it = before.find(name);
    double used = cpu - (it == before.end() ? 0 : it->second);
    if (used > 0) rows.emplace_back(used / seconds, name);
  }
  std::sort(rows.rbegin(), rows.rend());
  std::fprintf(stderr, "%s, CPU s/s per thread:\n", what);
  for (auto& [share, name] : rows) std::fprintf(stderr, "  %-20s %.3f\n", name.c_str(), share);
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One engine and one peer, with candidates carried between them on a thread of their own.
struct Link {
  explicit Link(uint64_t peerId) : id(peerId) {
    platform::gst::IceSettings ice;
    ice.localAddresses = {"127.0.0.1"};
    engine = std::make_unique<GstMediaEngine>(ice);
    MediaEngine::Listener l;
    l.candidate = [this](uint64_t, unsigned mline, const std::string& c) {
      std::lock_guard lock(mutex);
      mine.emplace_back(mline, c);
    };
    engine->setListener(l);
    // Carries candidates until both sides have gathered all theirs, then ends (a harness
    // thread polling for the whole run would count against the kit).
    pump = std::thread([this] {
      bool mineDone = false, peerDone = false;
      while (!stop && !(mineDone && peerDone)) {
        std::vector<std::pair<unsigned, std::string>> out;
        {
          std::lock_guard lock(mutex);
          out.swap(mine);
        }
        for (auto& [m, c] : out) {
          peer.addCandidate(m, c);
          mineDone = mineDone || c.empty();
        }
        for (auto& c : peer.takeCandidates(5ms)) {
          engine->addRemoteCandidate(id, c.mline, c.candidate);
          peerDone = peerDone || c.candidate.empty();
        }
      }
    });
  }
  ~Link() {
    stop = true;
    pump.join();
    engine->close();
  }
  template <class F>
  static bool waitFor(F done, std::chrono::seconds limit = 20s) {
    auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  bool subscribe(const testsupport::GstPeer::Pattern& pattern,
                 std::shared_ptr<korvu::RTCRemoteVideoView> view) {
    engine->setRemoteView(std::move(view));
    peer.offer(pattern);
    if (!waitFor([&] { return peer.localSdp().has_value(); })) return false;
    std::atomic<bool> done{false};
    std::optional<std::string> answer;
    engine->answerSubscriberOffer(id, *peer.localSdp(), [&](std::optional<std::string> a) {
      answer = std::move(a);
      done = true;
    });
    if (!waitFor([&] { return done.load(); }) || !answer) return false;
    peer.setAnswer(*answer);
    return true;
  }
  bool publish() {
    std::atomic<bool> done{false};
    std::optional<std::string> offer;
    engine->createPublisherOffer(false, true, [&](std::optional<std::string> o) {
      offer = std::move(o);
      done = true;
    });
    if (!waitFor([&] { return done.load(); }) || !offer) return false;
    peer.answer(*offer);
    if (!waitFor([&] { return peer.localSdp().has_value(); })) return false;
    engine->setPublisherAnswer(*peer.localSdp(), {});
    return true;
  }

  const uint64_t id;
  std::unique_ptr<GstMediaEngine> engine;
  testsupport::GstPeer peer;
  std::mutex mutex;
  std::vector<std::pair<unsigned, std::string>> mine;
  std::atomic<bool> stop{false};
  std::thread pump;
};

// 16 bits of `n` as 16 blocks of 40x30 pixels along the top of a 640x480 BGRX frame.
platform::Image numberedFrame(uint16_t n) {
  auto pixels = std::make_shared<platform::Image::Buffer>(640 * 480 * 4, 0x40);
  for (int bit = 0; bit < 16; ++bit) {
    uint8_t v = (n >> bit) & 1 ? 0xff : 0x00;
    for (int y = 0; y < 30; ++y) {
      for (int x = bit * 40; x < bit * 40 + 40; ++x) {
        uint8_t* p = pixels->data() + (static_cast<size_t>(y) * 640 + x) * 4;
        p[0] = p[1] = p[2] = v;
      }
    }
  }
  return *platform::Image::create(640, 480, 640 * 4, platform::PixelFormat::BGRX8, pixels);
}

int readNumber(const platform::Image& image) {
  if (image.width() != 640 || image.height() != 480) return -1;
  int n = 0;
  for (int bit = 0; bit < 16; ++bit) {
    if (testsupport::pixelAt(image, bit * 40 + 20, 15).g > 0x80) n |= 1 << bit;
  }
  return n;
}

void FirstDecodedFrame(benchmark::State& state) {
  for (auto _ : state) {
    Link link(7);
    auto view = korvu::RTCRemoteVideoView::initWithDelegate({});
    testsupport::GstPeer::Pattern pattern;
    auto start = Clock::now();
    if (!link.subscribe(pattern, view) ||
        !Link::waitFor([&] { return view->renderedFrames() > 0; })) {
      state.SkipWithError("no frame decoded");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(FirstDecodedFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void GlassToGlass(benchmark::State& state) {
  Link link(MediaEngine::kPublisher);
  std::mutex m;
  std::map<int, Clock::time_point> sent;
  std::vector<double> latencies;
  link.peer.setFrameCallback([&](const platform::Image& image) {
    int n = readNumber(image);
    std::lock_guard lock(m);
    auto it = sent.find(n);
    if (it == sent.end()) return;
    latencies.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
    sent.erase(sent.begin(), ++it);
  });
  if (!link.publish()) return state.SkipWithError("no publish");
  auto sink = link.engine->frameSink();
  uint16_t n = 0;
  for (auto _ : state) {
    // Three seconds of 30 fps frames per iteration.
    for (int i = 0; i < 90; ++i, ++n) {
      auto frame = numberedFrame(n);
      {
        std::lock_guard lock(m);
        sent[n] = Clock::now();
      }
      sink->onIncomingCapturedData(frame, {n, 30});
      std::this_thread::sleep_for(33ms);
    }
  }
  std::lock_guard lock(m);
  if (latencies.size() < 10) return state.SkipWithError("too few frames came back");
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["p90_ms"] = latencies[latencies.size() * 9 / 10];
  state.counters["frames_back"] = static_cast<double>(latencies.size());
}
BENCHMARK(GlassToGlass)->Unit(benchmark::kMillisecond)->Iterations(1);

// Publish 640x480@30 and subscribe 720x1280@30 through the engine for `seconds`.
double kitCpuPerSecond(int seconds) {
  Link pub(MediaEngine::kPublisher);
  Link sub(9);
  auto view = korvu::RTCRemoteVideoView::initWithDelegate({});
  testsupport::GstPeer::Pattern pattern;
  pattern.audio = false;
  if (!pub.publish() || !sub.subscribe(pattern, view)) return -1;
  auto sink = pub.engine->frameSink();
  auto frame = numberedFrame(1);
  for (int i = 0; i < 30 && view->renderedFrames() == 0; ++i) {
    sink->onIncomingCapturedData(frame, {i, 30});
    std::this_thread::sleep_for(33ms);
  }
  auto threads0 = threadCpu();
  double c0 = cpuSeconds();
  auto t0 = Clock::now();
  for (int i = 0; i < 30 * seconds; ++i) {
    sink->onIncomingCapturedData(numberedFrame(static_cast<uint16_t>(i)), {i, 30});
    std::this_thread::sleep_for(33ms);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = (cpuSeconds() - c0) / wall;
  printThreadCpu("kit", threads0, wall);
  return cpu;
}

// The same encodes and decodes without WebRTC: appsrc 640x480 -> VP8 -> decode, and a
// 720x1280 pattern -> VP8 -> decode -> BGRx.
double bareCpuPerSecond(int seconds) {
  platform::gst::ensureInitialized();
  GError* err = nullptr;
  GstElement* pub = gst_parse_launch(
      "appsrc name=src is-live=true format=time do-timestamp=true ! videoconvert ! "
      "vp8enc deadline=1 cpu-used=8 keyframe-max-dist=60 target-bitrate=1000000 lag-in-frames=0 "
      "! vp8dec ! videoconvert ! video/x-raw,format=BGRx ! fakesink sync=false",
      &err);
  GstElement* sub = gst_parse_launch(
      "videotestsrc is-live=true pattern=solid-color foreground-color=0xff2080e0 ! "
      "video/x-raw,width=720,height=1280,framerate=30/1 ! videoconvert ! vp8enc deadline=1 "
      "cpu-used=8 keyframe-max-dist=30 ! vp8dec ! videoconvert ! video/x-raw,format=BGRx ! "
      "fakesink sync=false",
      &err);
  if (!pub || !sub) return -1;
  GstElement* src = gst_bin_get_by_name(GST_BIN(pub), "src");
  auto frame = numberedFrame(1);
  GstCaps* caps =
      gst_caps_from_string("video/x-raw,format=BGRx,width=640,height=480,framerate=0/1");
  g_object_set(src, "caps", caps, nullptr);
  gst_caps_unref(caps);
  gst_element_set_state(pub, GST_STATE_PLAYING);
  gst_element_set_state(sub, GST_STATE_PLAYING);
  std::this_thread::sleep_for(500ms);
  auto threads0 = threadCpu();
  double c0 = cpuSeconds();
  auto t0 = Clock::now();
  for (int i = 0; i < 30 * seconds; ++i) {
    auto f = numberedFrame(static_cast<uint16_t>(i));
    auto* holder = new std::shared_ptr<const platform::Image::Buffer>(f.buffer());
    GstBuffer* buf = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>((*holder)->data()), (*holder)->size(), 0,
        (*holder)->size(), holder,
        [](gpointer p) { delete static_cast<std::shared_ptr<const platform::Image::Buffer>*>(p); });
    gst_app_src_push_buffer(GST_APP_SRC(src), buf);
    std::this_thread::sleep_for(33ms);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = (cpuSeconds() - c0) / wall;
  printThreadCpu("bare", threads0, wall);
  gst_element_set_state(pub, GST_STATE_NULL);
  gst_element_set_state(sub, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(pub);
  gst_object_unref(sub);
  return cpu;
}

void CpuPerSecond(benchmark::State& state) {
  double kit = 0, bare = 0;
  for (auto _ : state) {
    kit = kitCpuPerSecond(5);
    bare = bareCpuPerSecond(5);
  }
  if (kit < 0 || bare <= 0) return state.SkipWithError("a pipeline did not run");
  state.counters["kit_cpu_s_per_s"] = kit;
  state.counters["bare_cpu_s_per_s"] = bare;
  state.counters["ratio"] = kit / bare;
}
BENCHMARK(CpuPerSecond)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
