// Latency of the digital human's media at the kit, in one run, beside the same steps between two
// bare webrtcbin pipelines in one process (no signalling server, no kit):
// - KitAttachToFirstFrame: from attaching an OmbrelView (against the embedded simulator with a
//   media room, no widget page) to the first decoded frame in the kit's remote view: socket,
//   CONNECT, room login, offer/answer, ICE and DTLS on loopback, the first key frame decoded.
// - BareNegotiationToFirstFrame: from building a sender (720x1280 30 fps VP8, Opus) and a
//   receiver to the receiver's first decoded frame.
// - KitSpeechToFirstAudibleSample: from the simulator's room being told to speak an answer to
//   the first audible block (RMS over about -30 dBFS) the kit's audio output plays: synthesis,
//   Opus, jitter buffer, decoding.
// - BareToneToFirstAudibleSample: from unmuting the sender's tone to the first audible block
//   the receiver decodes.
// - AvatarSpeechToFirstAudibleSample: the simulator's share of the kit's figure: from telling
//   the avatar to speak to the first audible 10 ms chunk it hands out, pulled at the room feed's
//   pace (synthesis and the speech's own lead-in; no media path).
// Wall-clock times per iteration (manual time); the ratio kit / bare is read from the two.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "cloud/OmbrelView.h"
#include "core/rtc/DigitalHumanRtcView.h"
#include "core/session/DigitalHumanView.h"
#include "korvu/KorvuRtcRoomFactory.h"
#include "korvu/net/NetRoomFactory.h"
#include "platform/AudioOutput.h"
#include "platform/RunLoop.h"
#include "platform/Window.h"
#include "platform/gst/GstRuntime.h"
#include "platform/gst/WebRtcSupport.h"
#include "platform/headless/HeadlessAudioOutput.h"
#include "sim/Avatar.h"
#include "sim/Simulator.h"
#include "testsupport/MediaGrant.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// 20·log10(1000 / 32768) is about -30.3 dB. The bare sender's tone peaks at 0.4 of full scale, an
// RMS of about 9270, so it clears the threshold with plenty to spare.
constexpr double kAudible = 1000;  // RMS in 16-bit units, about -30 dBFS

// Root mean square over all values in the block, with interleaved channels taken together: {3, -4}
// gives sqrt(25 / 2), about 3.5. The sum is a double because a few loud 16-bit squares already
// overflow a 32-bit integer. An empty block counts as silence rather than dividing by zero.
double rms(std::span<const int16_t> s) {
  double sum = 0;
  for (int16_t v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// Notes when the first audible block is played after arm().
struct AudibleWatch {
  // Once set, armed stays set, so from the second iteration on it is clearing heard that starts a
  // new watch. Call it only when the path is silent, or leftover sound is taken for the new one.
  void arm() {
    heard = false;
    armed = true;
  }
  // Only the first loud block after arm() is stamped; later ones return early. The time is stored
  // before heard is raised, so a thread that has seen heard as true can read at without a lock.
  void feed(std::span<const int16_t> samples) {
    if (!armed || heard || rms(samples) < kAudible) return;
    at = Clock::now();
    heard = true;
  }
  std::atomic<bool> armed{false};
  std::atomic<bool> heard{false};
  Clock::time_point at;
};

// The kit's audio output: the headless one, watched.
class WatchedOutput : public platform::AudioOutput {
 public:
  // Keeps a reference to the watch, which therefore has to outlive every output made by the
  // factory in KitSession.
  WatchedOutput(const platform::AudioOutputFormat& f, AudibleWatch& watch)
      : inner_(platform::headless::HeadlessAudioOutput::create(f)), watch_(watch) {}
  platform::AudioOutputFormat format() const override { return inner_->format(); }
  // The watch looks at the samples as written, whatever the mute state, and stamps them after the
  // inner output has taken the block.
  void write(std::span<const int16_t> samples) override {
    inner_->write(samples);
    watch_.feed(samples);
  }
  void setMuted(bool m) override { inner_->setMuted(m); }
  bool muted() const override { return inner_->muted(); }
  void setRoute(platform::AudioRoute r) override { inner_->setRoute(r); }
  platform::AudioRoute route() const override { return inner_->route(); }

 private:
  std::shared_ptr<platform::headless::HeadlessAudioOutput> inner_;
  AudibleWatch& watch_;
};

// Latches ready once the modules-loaded event arrives with a JSON value of true. Any other payload
// leaves it unset, and nothing here sets it back to false.
struct Listener : ombrel::OmbrelDelegate {
  void onOmbrelEventUpdate(int32_t event, const tavelin::DHEventObject& obj) override {
    if (event == ombrel::DH_CLOUD_MODULES_LOADED && obj.isJson() && obj.json() == true) {
      ready = true;
    }
  }
  std::atomic<bool> ready{false};
};

// One kit session against an embedded simulator with a media room, on a real-clock main loop.
struct KitSession {
  // Installs process-wide state (main loop, app info, room and audio factories) before any view
  // exists, so that the view created in attach() picks it up. Only one session can therefore live
  // at a time. With no watch, the audio output factory is left alone.
  explicit KitSession(AudibleWatch* watch = nullptr) {
    loop = platform::RunLoop::create(platform::RunLoop::ClockKind::Real);
    platform::RunLoop::setMain(loop);
    testsupport::installAppWithMediaGranted();
    korvu::net::NetRoomOptions options;
    options.localAddresses = {"127.0.0.1"};
    korvu::KorvuRtcRoomFactory::setFactory(std::make_shared<korvu::net::NetRoomFactory>(options));
    if (watch) {
      platform::AudioOutput::setFactory([watch](const platform::AudioOutputFormat& f) {
        return std::make_shared<WatchedOutput>(f, *watch);
      });
    }
    dhsim::SimulatorOptions simOptions;
    simOptions.roomOptions.media = true;
    sim = std::make_unique<dhsim::Simulator>(std::move(simOptions));
    // A constructor cannot return a failure, so the result is kept and each benchmark checks
    // started before it calls attach().
    started = sim->start();
    settings = ombrel::OmbrelSettings::create();
    settings->webSocketUrl = sim->url();
    settings->showWidget = false;
    window = platform::Window::create({0, 0, 720, 1280});
    listener = std::make_shared<Listener>();
  }
  // The view goes first, while the loop, the simulator and the factories it uses are still there.
  // The globals are cleared last, so that the next session starts from a clean process state. The
  // early returns in the benchmarks rely on this too.
  ~KitSession() {
    if (view) view->removeFromSuperview();
    view.reset();
    window.reset();
    // The condition is never true, so the loop runs for the full 300 ms.
    loop->runUntil([] { return false; }, 300ms);  // the teardown steps the view posted
    sim.reset();
    platform::AudioOutput::setFactory(nullptr);
    korvu::KorvuRtcRoomFactory::setFactory(nullptr);
    platform::AppInfo::setShared(nullptr);
    tavelin::DigitalHumanRtcView::resetStatus();
    platform::RunLoop::setMain(nullptr);
  }
  // Kept apart from the constructor so that a benchmark can start its clock after the simulator
  // and window are ready. The delegate is set before the view joins the window, so events raised
  // by attaching reach the listener.
  void attach() {
    view = ombrel::OmbrelView::initWithFrame({0, 0, 720, 1280}, settings, nullptr);
    view->delegate = listener;
    window->addSubview(view);
  }
  // The views below the cloud view may not exist yet while the loop is being polled. A missing one
  // counts as zero frames, which keeps the wait going.
  uint64_t frames() const {
    if (!view || !view->digitalHumanView || !view->digitalHumanView->digitalHumanRtcView) return 0;
    auto remote = view->digitalHumanView->digitalHumanRtcView->remoteVideoView();
    return remote ? remote->renderedFrames() : 0;
  }

  std::shared_ptr<platform::RunLoop> loop;
  std::unique_ptr<dhsim::Simulator> sim;
  bool started = false;
  std::shared_ptr<ombrel::OmbrelSettings> settings;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<ombrel::OmbrelView> view;
};

// Each iteration builds a fresh session, since a first frame happens once per connection. Building
// it comes before t0 and tearing it down after SetIterationTime, so neither is in the figure.
void BM_KitAttachToFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    KitSession kit;
    if (!kit.started) return state.SkipWithError("the simulator did not start");
    auto t0 = Clock::now();
    kit.attach();
    if (!kit.loop->runUntil([&] { return kit.frames() > 0; }, 30s)) {
      return state.SkipWithError("no frame within 30 s");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
// With manual time the library counts only what SetIterationTime reports. The iteration count is
// fixed because the library would otherwise choose it from those times and repeat the much longer
// untimed setup.
BENCHMARK(BM_KitAttachToFirstFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_KitSpeechToFirstAudibleSample(benchmark::State& state) {
  // Declared before the session so that it is destroyed after it: the audio outputs hold a
  // reference to it.
  AudibleWatch watch;
  KitSession kit(&watch);
  if (!kit.started) return state.SkipWithError("the simulator did not start");
  kit.attach();
  // Waits for both the modules and a decoded frame, so that connection setup does not leak into
  // the first speech figure.
  if (!kit.loop->runUntil([&] { return kit.listener->ready.load() && kit.frames() > 0; }, 30s)) {
    return state.SkipWithError("not ready within 30 s");
  }
  auto* room = kit.sim->roomServer();
  for (auto _ : state) {
    // Silence first, so that the answer is the first sound after arming.
    room->say("");
    // Gives sound still in the jitter buffer and decoder from the previous iteration time to play
    // out before the watch is armed.
    kit.loop->runUntil([] { return false; }, 300ms);
    watch.arm();
    auto t0 = Clock::now();
    room->say("这是数字人的回答：你好");
    if (!kit.loop->runUntil([&] { return watch.heard.load(); }, 10s)) {
      return state.SkipWithError("nothing audible within 10 s");
    }
    // Uses the time stamped when the block was written, not the time the loop noticed it, so the
    // loop's wake-up delay is left out.
    state.SetIterationTime(std::chrono::duration<double>(watch.at - t0).count());
  }
  room->say("");
}
BENCHMARK(BM_KitSpeechToFirstAudibleSample)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// Two bare webrtcbin pipelines: a sender of a 720x1280 30 fps VP8 pattern and a muted Opus tone,
// and a receiver that decodes both. Candidates are handed over once both descriptions are set.
class BarePair {
 public:
  // Builds both pipelines completely, links the media and connects the signals before either
  // starts, so that no candidate or pad is missed and the offer covers both streams.
  BarePair() : sender_("bare-send"), receiver_("bare-receive") {
    platform::gst::IceSettings ice;
    ice.localAddresses = {"127.0.0.1"};
    sendRtc_ = platform::gst::makeWebRtcBin("send", ice);
    recvRtc_ = platform::gst::makeWebRtcBin("receive", ice);
    gst_bin_add(GST_BIN(sender_.pipeline()), sendRtc_);
    gst_bin_add(GST_BIN(receiver_.pipeline()), recvRtc_);
    GError* err = nullptr;
    // FALSE turns off automatic ghost pads: the description leaves two source pads open, and the
    // loop below exposes each by its queue's name.
    GstElement* bin = gst_parse_bin_from_description(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,width=720,height=1280,framerate=30/1 "
        "! videoconvert ! vp8enc deadline=1 cpu-used=8 error-resilient=1 lag-in-frames=0 "
        "! rtpvp8pay pt=96 ! application/x-rtp,media=video,encoding-name=VP8,payload=96 "
        "! queue name=vq "
        "audiotestsrc is-live=true freq=440 volume=0.4 ! volume name=gate mute=true "
        "! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=111 "
        "! application/x-rtp,media=audio,encoding-name=OPUS,payload=111 ! queue name=aq",
        FALSE, &err);
    if (err) g_error_free(err);
    gst_bin_add(GST_BIN(sender_.pipeline()), bin);
    gate_ = gst_bin_get_by_name(GST_BIN(bin), "gate");
    int index = 0;
    for (const char* name : {"vq", "aq"}) {
      GstElement* q = gst_bin_get_by_name(GST_BIN(bin), name);
      GstPad* src = gst_element_get_static_pad(q, "src");
      GstPad* ghost = gst_ghost_pad_new(name, src);
      gst_element_add_pad(bin, ghost);
      // The order of the names fixes the pads: vq goes to sink_0 and aq to sink_1.
      std::string padName = "sink_" + std::to_string(index++);
      GstPad* sink = gst_element_request_pad_simple(sendRtc_, padName.c_str());
      gst_pad_link(ghost, sink);
      // These three references came from the calls above and are released here. The ghost pad is
      // not, because adding it handed it to the bin.
      gst_object_unref(sink);
      gst_object_unref(src);
      gst_object_unref(q);
    }
    g_signal_connect(sendRtc_, "on-ice-candidate", G_CALLBACK(onSendCandidate), this);
    g_signal_connect(recvRtc_, "on-ice-candidate", G_CALLBACK(onReceiveCandidate), this);
    g_signal_connect(recvRtc_, "pad-added", G_CALLBACK(onPad), this);
    sender_.start();
    receiver_.start();
  }
  ~BarePair() {
    sender_.stop();
    receiver_.stop();
    // The elements are still alive here: the runners holding them are members, destroyed only
    // after this body.
    g_signal_handlers_disconnect_by_data(sendRtc_, this);
    g_signal_handlers_disconnect_by_data(recvRtc_, this);
    if (gate_) gst_object_unref(gate_);
  }

  // Offer, answer, candidates; false when a step failed.
  bool negotiate() {
    auto offer = wait([&](auto done) {
      platform::gst::createLocalDescription(sendRtc_, platform::gst::SdpKind::Offer, done);
    });
    if (!offer) return false;
    // -1 means pending, 0 failed and 1 succeeded, so one variable carries both "finished" and the
    // result.
    std::atomic<int> set{-1};
    platform::gst::setRemoteDescription(recvRtc_, platform::gst::SdpKind::Offer, *offer,
                                        [&](bool ok) { set = ok; });
    if (!until([&] { return set.load() >= 0; }) || set != 1) return false;
    auto answer = wait([&](auto done) {
      platform::gst::createLocalDescription(recvRtc_, platform::gst::SdpKind::Answer, done);
    });
    if (!answer) return false;
    // Back to pending; the 1 left by the first step would otherwise end the second wait at once.
    set = -1;
    platform::gst::setRemoteDescription(sendRtc_, platform::gst::SdpKind::Answer, *answer,
                                        [&](bool ok) { set = ok; });
    if (!until([&] { return set.load() >= 0; }) || set != 1) return false;
    // The lock covers both raising the flag and emptying the lists. A candidate arriving meanwhile
    // is either in a list already or waits and is then passed on directly, so none is stranded.
    std::lock_guard lock(mutex_);
    described_ = true;
    for (auto& [m, c] : toReceiver_) platform::gst::addRemoteCandidate(recvRtc_, m, c);
    for (auto& [m, c] : toSender_) platform::gst::addRemoteCandidate(sendRtc_, m, c);
    toReceiver_.clear();
    toSender_.clear();
    return true;
  }
  void setTone(bool on) { g_object_set(gate_, "mute", on ? FALSE : TRUE, nullptr); }

  // Tests the condition before the deadline, so one that already holds returns without sleeping.
  // Polling adds up to about 200 µs, which matters only where the caller takes the time itself and
  // not from a callback.
  template <class F>
  static bool until(F done, std::chrono::seconds limit = 20s) {
    auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(200us);
    }
    return true;
  }

  std::atomic<uint64_t> frames{0};
  Clock::time_point firstFrame;
  AudibleWatch audio;

 private:
  template <class Start>
  std::optional<std::string> wait(Start start) {
    // Shared with the callback so that an answer arriving after the time limit still writes to
    // live memory. The text is stored before the flag, so a reader that sees the flag sees the
    // whole text.
    auto result = std::make_shared<std::pair<std::atomic<bool>, std::optional<std::string>>>();
    start([result](std::optional<std::string> sdp) {
      result->second = std::move(sdp);
      result->first = true;
    });
    if (!until([&] { return result->first.load(); })) return std::nullopt;
    return result->second;
  }
  // Called from webrtcbin's signals, possibly on another thread than negotiate(). Early candidates
  // are copied into strings, since the signal's text is valid only during the call.
  void candidate(bool fromSender, unsigned mline, const char* text) {
    std::lock_guard lock(mutex_);
    GstElement* other = fromSender ? recvRtc_ : sendRtc_;
    if (described_) {
      platform::gst::addRemoteCandidate(other, mline, text);
    } else {
      (fromSender ? toReceiver_ : toSender_).emplace_back(mline, text);
    }
  }
  static void onSendCandidate(GstElement*, guint mline, gchar* c, gpointer self) {
    static_cast<BarePair*>(self)->candidate(true, mline, c);
  }
  static void onReceiveCandidate(GstElement*, guint mline, gchar* c, gpointer self) {
    static_cast<BarePair*>(self)->candidate(false, mline, c);
  }
  static GstFlowReturn onVideo(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<BarePair*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample) gst_sample_unref(sample);
    if (self->frames.fetch_add(1) == 0) self->firstFrame = Clock::now();
    return GST_FLOW_OK;
  }
  // Passes each decoded block to the watch as interleaved stereo: 20 ms at 48 kHz is 960 × 2 =
  // 1920 values in 3840 bytes. The span points into the mapped buffer, so it is used up before the
  // unmap.
  static GstFlowReturn onAudio(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<BarePair*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      self->audio.feed(std::span<const int16_t>(reinterpret_cast<const int16_t*>(map.data),
                                                map.size / sizeof(int16_t)));
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
  static void onPad(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<BarePair*>(data);
    // Received media comes out on source pads; the signal can also report sink pads, which have
    // nothing to decode.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    const bool video = platform::gst::rtpPadMedia(pad).media == "video";
    // The same decoding steps as the kit's engine: into BGRx frames and 48 kHz stereo S16.
    const char* chain =
        video ? "queue ! rtpvp8depay ! vp8dec ! videoconvert ! video/x-raw,format=BGRx "
                "! appsink name=out sync=false async=false max-buffers=2 drop=true"
              : "queue ! rtpopusdepay ! opusdec ! audioconvert ! audioresample "
                "! audio/x-raw,format=S16LE,rate=48000,channels=2 "
                "! appsink name=out sync=false async=false";
    GError* err = nullptr;
    // TRUE exposes the queue's open input as a ghost pad named "sink", fetched below for the link.
    // In both chains sync=false hands over decoded data at once instead of holding it for its
    // presentation time.
    GstElement* bin = gst_parse_bin_from_description(chain, TRUE, &err);
    if (err) g_error_free(err);
    GstElement* out = gst_bin_get_by_name(GST_BIN(bin), "out");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = video ? onVideo : onAudio;
    // The sink copies the callback table, so a local one is enough.
    gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, self, nullptr);
    gst_object_unref(out);
    gst_bin_add(GST_BIN(self->receiver_.pipeline()), bin);
    // A bin added to a running pipeline does not start by itself. It is brought to the pipeline's
    // state before the link, so that the first packets find it ready.
    gst_element_sync_state_with_parent(bin);
    GstPad* sink = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
  }

  platform::gst::GstPipelineRunner sender_;
  platform::gst::GstPipelineRunner receiver_;
  GstElement* sendRtc_ = nullptr;
  GstElement* recvRtc_ = nullptr;
  GstElement* gate_ = nullptr;
  std::mutex mutex_;
  bool described_ = false;
  std::vector<std::pair<unsigned, std::string>> toReceiver_, toSender_;
};

void BM_BareNegotiationToFirstFrame(benchmark::State& state) {
  // Done before the clock starts, so that loading GStreamer is not charged to the first iteration.
  platform::gst::ensureInitialized();
  for (auto _ : state) {
    // Taken before the pair is built, so the figure includes constructing and starting both
    // pipelines.
    auto t0 = Clock::now();
    BarePair pair;
    if (!pair.negotiate()) return state.SkipWithError("negotiation failed");
    if (!BarePair::until([&] { return pair.frames.load() > 0; }, 30s)) {
      return state.SkipWithError("no frame within 30 s");
    }
    state.SetIterationTime(std::chrono::duration<double>(pair.firstFrame - t0).count());
  }
}
BENCHMARK(BM_BareNegotiationToFirstFrame)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_BareToneToFirstAudibleSample(benchmark::State& state) {
  platform::gst::ensureInitialized();
  BarePair pair;
  // Waiting for video shows that the transport is up, so the tone figures hold no connection time.
  if (!pair.negotiate() || !BarePair::until([&] { return pair.frames.load() > 0; }, 30s)) {
    return state.SkipWithError("no media");
  }
  for (auto _ : state) {
    pair.setTone(false);
    // Lets the previous tone drain from the encoder, jitter buffer and decoder; arming sooner
    // would catch its tail.
    std::this_thread::sleep_for(300ms);
    pair.audio.arm();
    auto t0 = Clock::now();
    pair.setTone(true);
    if (!BarePair::until([&] { return pair.audio.heard.load(); }, 10s)) {
      return state.SkipWithError("nothing audible within 10 s");
    }
    state.SetIterationTime(std::chrono::duration<double>(pair.audio.at - t0).count());
  }
}
BENCHMARK(BM_BareToneToFirstAudibleSample)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

void BM_AvatarSpeechToFirstAudibleSample(benchmark::State& state) {
  auto avatar = dhsim::Avatar::create();
  // A hundredth of a second of samples: a rate of 48000 would give 480.
  const size_t chunk = dhsim::Avatar::kSampleRate / 100;  // as the room feed pulls
  std::vector<int16_t> pcm(chunk);
  for (auto _ : state) {
    avatar->say("");
    auto t0 = Clock::now();
    avatar->say("这是数字人的回答：你好");
    // Deadlines are advanced from t0 by a fixed 10 ms rather than slept relative to now, so time
    // spent producing a chunk does not add up. If the 13th chunk is the first audible one, twelve
    // waits have passed and the figure is about 120 ms. No wait follows the audible chunk.
    auto next = t0;
    bool heard = false;
    while (!heard && Clock::now() - t0 < 10s) {
      avatar->nextAudio(pcm.data(), pcm.size());
      heard = rms(pcm) >= kAudible;
      if (!heard) {
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    }
    if (!heard) return state.SkipWithError("nothing audible within 10 s");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  avatar->say("");
}
BENCHMARK(BM_AvatarSpeechToFirstAudibleSample)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
