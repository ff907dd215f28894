// Helpers for tests and benchmarks of the simulator's media room: a Janus client over the room's
// WebSocket whose messages arrive on a run loop, and a small webrtcbin peer on loopback that
// either publishes a test pattern with a tone (VP8, Opus) or receives a feed and measures it
// (frames, size, level; or only counts its packets, for benchmarks of the sending side).
//
// Threads: JanusTestClient's callbacks and TestPeer's candidate callback run on the run loop
// given to them; the peer's counters are read from any thread.
// Ownership: the test owns both; destroying them stops their threads and pipelines.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "platform/RunLoop.h"
#include "platform/gst/GstRuntime.h"
#include "platform/gst/WebRtcSupport.h"

namespace simtest {

using json = nlohmann::json;

class JanusTestClient {
 public:
  explicit JanusTestClient(std::shared_ptr<platform::RunLoop> loop);
  ~JanusTestClient();

  // Connects (blocking, loopback) and starts reading; every message is posted to the loop,
  // where onMessage sees it and it is kept in messages().
  bool connect(uint16_t port);
  void close();
  void send(json msg);

  // Sends `msg` with a fresh transaction and waits on the loop for the message that answers it
  // with `janus` ("success", "event", ...).
  std::optional<json> request(json msg, const std::string& janus = "success");

  // Messages received so far (loop thread).
  const std::vector<json>& messages() const { return messages_; }
  std::function<void(const json&)> onMessage;

 private:
  // The socket and its I/O thread (SimMediaClient.cpp).
  struct Io;

  void received(json msg);
  // "t1", "t2", ...
  std::string nextTransaction();

  std::shared_ptr<platform::RunLoop> loop_;
  std::unique_ptr<Io> io_;
  int tx_ = 0;
  std::vector<json> messages_;
};

// A webrtcbin peer restricted to 127.0.0.1.
class TestPeer {
 public:
  enum class Role { Publish, Receive, ReceiveUndecoded };

  TestPeer(Role role, std::shared_ptr<platform::RunLoop> loop)
      : loop_(std::move(loop)), runner_("test-peer") {
    platform::gst::IceSettings ice;
    ice.localAddresses = {"127.0.0.1"};
    webrtc_ = platform::gst::makeWebRtcBin("webrtc", ice);
    GObject* agent = nullptr;
    GObject* iceAgent = nullptr;
    g_object_get(webrtc_, "ice-agent", &iceAgent, nullptr);
    if (iceAgent) g_object_get(iceAgent, "agent", &agent, nullptr);
    if (agent) g_object_set(agent, "upnp", FALSE, nullptr);  // no router on loopback
    if (agent) g_object_unref(agent);
    if (iceAgent) g_object_unref(iceAgent);
    gst_bin_add(GST_BIN(runner_.pipeline()), webrtc_);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onCandidate), this);
    g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(onIceState), this);
    if (role == Role::Publish) {
      GError* err = nullptr;
      GstElement* bin = gst_parse_bin_from_description(
          "audiotestsrc is-live=true freq=440 volume=0.4 ! audioconvert ! audioresample "
          "! opusenc ! rtpopuspay pt=111 ! application/x-rtp,media=audio,encoding-name=OPUS,"
          "payload=111 ! queue name=aq "
          "videotestsrc is-live=true ! video/x-raw,width=640,height=480,framerate=30/1 "
          "! videoconvert ! vp8enc deadline=1 cpu-used=8 ! rtpvp8pay pt=96 "
          "! application/x-rtp,media=video,encoding-name=VP8,payload=96 ! queue name=vq",
          FALSE, &err);
      if (err) g_error_free(err);
      gst_bin_add(GST_BIN(runner_.pipeline()), bin);
      int index = 0;
      for (const char* name : {"aq", "vq"}) {
        GstElement* q = gst_bin_get_by_name(GST_BIN(bin), name);
        GstPad* src = gst_element_get_static_pad(q, "src");
        GstPad* ghost = gst_ghost_pad_new(name, src);
        gst_element_add_pad(bin, ghost);
        std::string padName = "sink_" + std::to_string(index++);
        GstPad* sink = gst_element_request_pad_simple(webrtc_, padName.c_str());
        gst_pad_link(ghost, sink);
        gst_object_unref(sink);
        gst_object_unref(src);
        gst_object_unref(q);
      }
    } else {
      decode_ = role == Role::Receive;
      g_signal_connect(webrtc_, "pad-added", G_CALLBACK(onPad), this);
    }
    runner_.start();
  }

  ~TestPeer() {
    runner_.stop();
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    // GStreamer's threads have ended (stop() joined them, through GLib's own locks); taking the
    // lock the candidate callback posts under also orders its last post before the loop's end.
    std::lock_guard lock(postMutex_);
    closed_ = true;
  }

  // Our offer (publisher), set as the local description.
  std::optional<std::string> offer() {
    return wait([&](auto done) {
      platform::gst::createLocalDescription(webrtc_, platform::gst::SdpKind::Offer, done);
    });
  }
  bool setAnswer(const std::string& sdp) {
    std::atomic<int> result{-1};
    platform::gst::setRemoteDescription(webrtc_, platform::gst::SdpKind::Answer, sdp,
                                        [&](bool ok) { result = ok ? 1 : 0; });
    loop_->runUntil([&] { return result.load() >= 0; });
    return result == 1;
  }
  // The room's offer in, our answer out.
  std::optional<std::string> answer(const std::string& offerSdp) {
    std::atomic<int> result{-1};
    platform::gst::setRemoteDescription(webrtc_, platform::gst::SdpKind::Offer, offerSdp,
                                        [&](bool ok) { result = ok ? 1 : 0; });
    if (!loop_->runUntil([&] { return result.load() >= 0; }) || result != 1) return std::nullopt;
    return wait([&](auto done) {
      platform::gst::createLocalDescription(webrtc_, platform::gst::SdpKind::Answer, done);
    });
  }
  void addCandidate(unsigned mline, const std::string& candidate) {
    platform::gst::addRemoteCandidate(webrtc_, mline, candidate);
  }

  // Local candidates, on the loop (empty candidate: gathering done is not reported).
  std::function<void(unsigned mline, const std::string& candidate)> onLocalCandidate;

  std::atomic<uint64_t> videoFrames{0};  // decoded frames (RTP packets when undecoded)
  std::atomic<int> videoWidth{0};
  std::atomic<int> videoHeight{0};
  std::atomic<uint64_t> audioSamples{0};
  std::atomic<double> audioPeak{0};  // largest |sample| / 32768 so far
  std::atomic<int> iceState{GST_WEBRTC_ICE_CONNECTION_STATE_NEW};

 private:
  template <class Start>
  std::optional<std::string> wait(Start start) {
    auto result = std::make_shared<std::pair<std::atomic<bool>, std::optional<std::string>>>();
    start([result](std::optional<std::string> sdp) {
      result->second = std::move(sdp);
      result->first = true;
    });
    if (!loop_->runUntil([&] { return result->first.load(); })) return std::nullopt;
    return result->second;
  }

  static void onCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    std::string text = candidate;
    std::lock_guard lock(self->postMutex_);
    if (self->closed_) return;
    self->loop_->post([self, mline, text] {
      if (self->onLocalCandidate) self->onLocalCandidate(mline, text);
    });
  }
  static void onIceState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEConnectionState state;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    static_cast<TestPeer*>(data)->iceState = state;
  }
  static GstPadProbeReturn onVideo(GstPad* pad, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      int w = 0, h = 0;
      gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &w);
      gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &h);
      gst_caps_unref(caps);
      self->videoWidth = w;
      self->videoHeight = h;
    }
    ++self->videoFrames;
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn onAudio(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    GstMapInfo map;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      auto* s = reinterpret_cast<const int16_t*>(map.data);
      double peak = self->audioPeak.load();
      for (size_t i = 0; i < map.size / 2; ++i) peak = std::max(peak, std::abs(s[i]) / 32768.0);
      self->audioPeak = peak;
      self->audioSamples += map.size / 2;
      gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_OK;
  }
  static void onPad(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<TestPeer*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    std::string media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
    gst_caps_unref(caps);
    bool video = media == "video";
    GError* err = nullptr;
    const char* chain = !self->decode_ ? "fakesink name=out sync=false async=false"
                        : video
                            ? "rtpvp8depay ! vp8dec ! fakesink name=out sync=false async=false"
                            : "rtpopusdepay ! opusdec ! audioconvert ! audio/x-raw,format=S16LE,"
                              "channels=1 ! fakesink name=out sync=false async=false";
    GstElement* bin = gst_parse_bin_from_description(chain, TRUE, &err);
    if (err) g_error_free(err);
    GstElement* out = gst_bin_get_by_name(GST_BIN(bin), "out");
    GstPad* outPad = gst_element_get_static_pad(out, "sink");
    if (self->decode_ || video) {
      gst_pad_add_probe(outPad, GST_PAD_PROBE_TYPE_BUFFER, video ? onVideo : onAudio, self,
                        nullptr);
    }
    gst_object_unref(outPad);
    gst_object_unref(out);
    gst_bin_add(GST_BIN(self->runner_.pipeline()), bin);
    gst_element_sync_state_with_parent(bin);
    GstPad* sink = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
  }

  std::shared_ptr<platform::RunLoop> loop_;
  std::mutex postMutex_;  // held while a callback posts to loop_
  bool closed_ = false;
  platform::gst::GstPipelineRunner runner_;
  GstElement* webrtc_ = nullptr;
  bool decode_ = true;
};

}  // namespace simtest
