/*
 * Runs the simulator's side of WebRTC calls over loopback with GStreamer: a receiving peer decodes
 * incoming video and audio and measures them, and a sending peer encodes what RoomFeed draws and
 * speaks. Signal handlers and pad probes run on GStreamer's threads and reach their peer through a
 * PeerContext, whose stopped flag silences its events during teardown. RoomFeed has one thread
 * that paces the avatar by the steady clock and pushes into the sinks, which join once their
 * connection is up. A peer must be set up, and a sender also built, before its pipeline starts.
 */
#include "sim/RoomMedia.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/gst/GstRuntime.h"
#include "platform/gst/WebRtcSupport.h"

namespace dhsim {

namespace gst = platform::gst;

// Keeps the size of the latest frame and not the largest; the video probe passes 0 by 0 when the
// pad has no caps yet.
void MediaMeter::addCameraFrame(int width, int height) {
  std::lock_guard lock(mutex_);
  ++media_.cameraFrames;
  media_.cameraWidth = width;
  media_.cameraHeight = height;
}

void MediaMeter::addMicSamples(const int16_t* samples, size_t count) {
  // The level is worked out over a tenth of a second. A window may span several calls, since its
  // sum and count are members.
  constexpr size_t kWindow = Avatar::kSampleRate / 10;
  std::lock_guard lock(mutex_);
  lastMicAt_ = std::chrono::steady_clock::now();
  media_.micSamples += count;
  for (size_t i = 0; i < count; ++i) {
    double v = samples[i] / 32768.0;
    windowSquares_ += v * v;
    if (++windowCount_ == kWindow) {
      double rms = std::sqrt(windowSquares_ / static_cast<double>(windowCount_));
      // Full scale is 0 dB and an rms of 0.5 is about -6 dB. The 1e-5 limit equals -100 dB and
      // keeps log10 away from zero.
      media_.micLevelDb = rms > 1e-5 ? std::max(-100.0, 20.0 * std::log10(rms)) : -100.0;
      windowSquares_ = 0;
      windowCount_ = 0;
    }
  }
}

ReceivedMedia MediaMeter::snapshot() const {
  std::lock_guard lock(mutex_);
  ReceivedMedia media = media_;
  // The stored level stays at its last value once audio stops arriving, so silence is worked out
  // at reading time. Only the copy is changed.
  if (media.micSamples > 0 && std::chrono::steady_clock::now() - lastMicAt_ > kSilentAfter) {
    media.micLevelDb = -100.0;
  }
  return media;
}

bool isWebRtcSdp(const std::string& sdp) {
  // Both an ICE user fragment and a DTLS fingerprint must be present; a description with just one
  // of them is refused.
  return sdp.find("a=ice-ufrag:") != std::string::npos &&
         sdp.find("a=fingerprint:") != std::string::npos;
}

namespace {

// ---- Peers ----

// A loopback agent has no router to ask for port mappings; without this, libnice searches
// for one (and warns when the search's own port is taken).
void withoutUpnp(GstElement* webrtc) {
  // g_object_get hands back a new reference to each object, so ice and agent are both released
  // below. Each property is looked up first, because reading or setting an unknown one makes GLib
  // warn.
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) {
        g_object_set(agent, "upnp", FALSE, nullptr);
      }
      g_object_unref(agent);
    }
  }
  g_object_unref(ice);
}

const gst::IceSettings& loopbackIce() {
  static const gst::IceSettings ice{{"127.0.0.1"}, {}, {}};
  return ice;
}

// State shared with webrtcbin's signal handlers; freed only after the pipeline has gone.
struct PeerContext {
  MediaPeerEvents events;
  // Null for a sender, which then gets no pad-added handler and so no probes that would use it.
  std::shared_ptr<MediaMeter> meter;
  // Borrowed from the peer's runner; handlers add decode elements to it.
  GstElement* pipeline = nullptr;
  // Set before the pipeline is stopped, so handlers still running on other threads stop reporting
  // events.
  std::atomic<bool> stopped{false};
  // This flag and the next let firstMedia fire once for each kind, however many buffers arrive.
  std::atomic<bool> sawVideo{false};
  std::atomic<bool> sawAudio{false};
  std::function<void()> onConnected;  // set by the sender before the pipeline runs
};

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* ctx = static_cast<PeerContext*>(data);
  if (ctx->stopped || !ctx->events.candidate || !candidate) return;
  ctx->events.candidate(mline, candidate);
}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* ctx = static_cast<PeerContext*>(data);
  GstWebRTCICEGatheringState state;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && !ctx->stopped && ctx->events.candidate) {
    // An empty candidate tells the receiver of these events that gathering is complete.
    ctx->events.candidate(0, std::string());
  }
}

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* ctx = static_cast<PeerContext*>(data);
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  if (ctx->stopped) return;
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    // The feed is joined before the owner hears of the connection. Other states, such as a plain
    // disconnect, are not reported.
    if (ctx->onConnected) ctx->onConnected();
    if (ctx->events.connection) ctx->events.connection(true);
  } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) {
    if (ctx->events.connection) ctx->events.connection(false);
  }
}

GstPadProbeReturn onDecodedVideo(GstPad* pad, GstPadProbeInfo*, gpointer data) {
  auto* ctx = static_cast<PeerContext*>(data);
  int width = 0, height = 0;
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    gst_caps_unref(caps);
  }
  ctx->meter->addCameraFrame(width, height);
  // exchange returns the old value, so just the first buffer gets past this test. The frame is
  // metered even when the peer has stopped.
  if (!ctx->sawVideo.exchange(true) && !ctx->stopped && ctx->events.firstMedia) {
    ctx->events.firstMedia("video");
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onDecodedAudio(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* ctx = static_cast<PeerContext*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    // Two bytes make one sample, which holds because the caps filter ahead of this probe forces
    // mono S16LE.
    ctx->meter->addMicSamples(reinterpret_cast<const int16_t*>(map.data), map.size / 2);
    gst_buffer_unmap(buffer, &map);
  }
  if (!ctx->sawAudio.exchange(true) && !ctx->stopped && ctx->events.firstMedia) {
    ctx->events.firstMedia("audio");
  }
  return GST_PAD_PROBE_OK;
}

// Links `chain` (made, in order) after `pad` inside the running pipeline; the last element's
// sink pad gets `probe`.
void linkDecodeChain(GstElement* pipeline, GstPad* pad, std::vector<GstElement*> chain,
                     GstPadProbeCallback probe, gpointer data) {
  for (GstElement* e : chain) {
    // makeElement can give null, so the whole chain is checked before anything joins the pipeline.
    // New elements have a floating reference; sinking it and then dropping it frees them.
    if (!e) {
      for (GstElement* other : chain) {
        if (other) gst_object_unref(gst_object_ref_sink(other));
      }
      return;
    }
  }
  for (GstElement* e : chain) gst_bin_add(GST_BIN(pipeline), e);
  for (size_t i = 0; i + 1 < chain.size(); ++i) gst_element_link(chain[i], chain[i + 1]);
  GstPad* sinkPad = gst_element_get_static_pad(chain.back(), "sink");
  // The probe goes in before the elements run and before the pad is linked, so the first buffer is
  // seen too.
  gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, probe, data, nullptr);
  gst_object_unref(sinkPad);
  // Elements start from the sink backwards, and the incoming pad is linked last. Data reaching an
  // element that is not yet running would be refused and could stop the stream.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) gst_element_sync_state_with_parent(*it);
  GstPad* first = gst_element_get_static_pad(chain.front(), "sink");
  gst_pad_link(pad, first);
  gst_object_unref(first);
}

void onIncomingPad(GstElement*, GstPad* pad, gpointer data) {
  auto* ctx = static_cast<PeerContext*>(data);
  // pad-added also fires for webrtcbin's sink pads, which carry nothing to decode.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || ctx->stopped) return;
  const gst::RtpPadMedia carried = gst::rtpPadMedia(pad);
  const std::string& media = carried.media;
  const std::string& codec = carried.codec;
  auto sink = [] {
    GstElement* e = gst::makeElement("fakesink");
    // Without sync the sink takes buffers as they come instead of waiting for the clock; without
    // async its state change does not wait for a first buffer.
    if (e) g_object_set(e, "sync", FALSE, "async", FALSE, nullptr);
    return e;
  };
  if (media == "video" && codec == "VP8") {
    linkDecodeChain(ctx->pipeline, pad,
                    {gst::makeElement("rtpvp8depay"), gst::makeElement("vp8dec"), sink()},
                    onDecodedVideo, ctx);
  } else if (media == "audio" && codec == "OPUS") {
    // Fixes the raw format that onDecodedAudio reads as int16_t. If the element could not be made,
    // the null goes into the chain and linkDecodeChain drops the rest.
    GstElement* filter = gst::makeElement("capsfilter");
    if (filter) {
      GstCaps* want =
          gst_caps_from_string("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1");
      g_object_set(filter, "caps", want, nullptr);
      gst_caps_unref(want);
    }
    linkDecodeChain(
        ctx->pipeline, pad,
        {gst::makeElement("rtpopusdepay"), gst::makeElement("opusdec"),
         gst::makeElement("audioconvert"), gst::makeElement("audioresample"), filter, sink()},
        onDecodedAudio, ctx);
  } else {
    // Anything else is drained so that webrtcbin does not stall on an unlinked pad.
    linkDecodeChain(
        ctx->pipeline, pad, {sink()},
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, ctx);
  }
}

// One webrtcbin in its own pipeline, used directly for receiving and as the base for sending. Call
// setUp once, then run; the negotiation methods need the element that setUp makes.
class Peer : public MediaPeer {
 public:
  explicit Peer(const char* name) : runner_(name) {}
  ~Peer() override { stop(); }

  bool setUp(MediaPeerEvents events, std::shared_ptr<MediaMeter> meter) {
    ctx_ = std::make_unique<PeerContext>();
    ctx_->events = std::move(events);
    ctx_->meter = std::move(meter);
    ctx_->pipeline = runner_.pipeline();
    webrtc_ = gst::makeWebRtcBin("webrtc", loopbackIce());
    if (!webrtc_) return false;
    withoutUpnp(webrtc_);
    // The pipeline takes over the element's floating reference, so webrtc_ is a plain pointer from
    // here on.
    gst_bin_add(GST_BIN(runner_.pipeline()), webrtc_);
    // The handlers get a raw context pointer, so ctx_ must stay alive for as long as they can run.
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onIceCandidate), ctx_.get());
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(onGatheringState),
                     ctx_.get());
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(onConnectionState),
                     ctx_.get());
    // Without a meter the peer only sends, and incoming pads are left alone.
    if (ctx_->meter) g_signal_connect(webrtc_, "pad-added", G_CALLBACK(onIncomingPad), ctx_.get());
    return true;
  }

  bool run() { return runner_.start(); }

  void answer(const std::string& offer,
              std::function<void(std::optional<std::string>)> done) override {
    GstElement* webrtc = webrtc_;
    // The answer can be created only after the offer has been applied, so the second step starts
    // in the first one's callback. The lambda copies done, which leaves it usable below if the
    // offer cannot be parsed.
    bool parsed =
        gst::setRemoteDescription(webrtc_, gst::SdpKind::Offer, offer, [webrtc, done](bool ok) {
          if (!ok) return done(std::nullopt);
          gst::createLocalDescription(webrtc, gst::SdpKind::Answer, done);
        });
    if (!parsed) done(std::nullopt);
  }

  void offer(std::function<void(std::optional<std::string>)> done) override {
    gst::createLocalDescription(webrtc_, gst::SdpKind::Offer, std::move(done));
  }

  // Returns the result of handing over the text, while done reports later whether it was applied.
  bool setAnswer(const std::string& answer, std::function<void(bool)> done) override {
    return gst::setRemoteDescription(webrtc_, gst::SdpKind::Answer, answer, std::move(done));
  }

  void addCandidate(unsigned mlineIndex, const std::string& candidate) override {
    if (stopped_) return;
    gst::addRemoteCandidate(webrtc_, mlineIndex, candidate);
  }

  // Removes the ICE streams underneath webrtcbin while the pipeline keeps running, so the
  // connection loses its transport without an orderly close.
  void dropIce() override {
    if (stopped_) return;
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) return;
    NiceAgent* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
      g_object_get(ice, "agent", &agent, nullptr);
    }
    if (agent) {
      // Streams are numbered from 1; with max-bundle there is one, a few cover the rest.
      for (guint id = 1; id <= 4; ++id) {
        NiceCandidate* local = nullptr;
        NiceCandidate* remote = nullptr;
        // An id counts as in use if component 1 has a selected pair or the stream has a name;
        // other ids are skipped.
        if (nice_agent_get_selected_pair(agent, id, 1, &local, &remote) ||
            nice_agent_get_stream_name(agent, id)) {
          nice_agent_remove_stream(agent, id);
        }
      }
      g_object_unref(agent);
    }
    g_object_unref(ice);
  }

  void stop() override {
    // The exchange lets one caller do the teardown; later calls, such as the one from the
    // destructor, return at once.
    if (stopped_.exchange(true)) return;
    // Events are silenced first, then the pipeline stops, and the handlers are disconnected last.
    if (ctx_) ctx_->stopped = true;
    runner_.stop();
    if (webrtc_ && ctx_) g_signal_handlers_disconnect_by_data(webrtc_, ctx_.get());
  }

 protected:
  // Declared first so that it outlives the pipeline and every handler that points at it.
  std::unique_ptr<PeerContext> ctx_;
  gst::GstPipelineRunner runner_;
  GstElement* webrtc_ = nullptr;  // owned by the pipeline
  std::atomic<bool> stopped_{false};
};

// The feed's way into one sender's pipeline. RoomFeed holds it weakly, so it leaves the feed when
// its last owner lets go.
class FeedSink : public RoomFeed::Sink {
 public:
  GstElement* video = nullptr;  // appsrcs, owned by the pipeline
  GstElement* audio = nullptr;
  // Size in the caps last set on the video appsrc; pushVideo compares each frame with it.
  int width = 0;
  int height = 0;
  int fps = 30;
  // Cleared when the peer stops, after which pushes are dropped.
  std::atomic<bool> open{true};

  ~FeedSink() override {
    // Gives back the references that gst_bin_get_by_name returned in build.
    if (video) gst_object_unref(video);
    if (audio) gst_object_unref(audio);
  }

  void pushVideo(const uint8_t* bgra, int w, int h) override {
    if (!open) return;
    // New caps must come before the first frame of a new size, or the converter would read the
    // buffer with the old dimensions.
    if (w != width || h != height) {
      width = w;
      height = h;
      GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width",
                                          G_TYPE_INT, w, "height", G_TYPE_INT, h, "framerate",
                                          GST_TYPE_FRACTION, fps, 1, nullptr);
      gst_app_src_set_caps(GST_APP_SRC(video), caps);
      gst_caps_unref(caps);
    }
    // BGRA takes 4 bytes a pixel with no row padding: 640 by 360 is 921600 bytes. The cast comes
    // first so that the product is worked out in size_t.
    size_t size = static_cast<size_t>(w) * h * 4;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    gst_buffer_fill(buffer, 0, bgra, size);
    GST_BUFFER_DURATION(buffer) = GST_SECOND / fps;
    // The appsrc takes ownership of the buffer, so it is not released here. Its time stamp comes
    // from do-timestamp in the pipeline text.
    gst_app_src_push_buffer(GST_APP_SRC(video), buffer);
  }

  void pushAudio(const int16_t* samples, size_t count) override {
    if (!open) return;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, count * 2, nullptr);
    gst_buffer_fill(buffer, 0, samples, count * 2);
    // 480 samples at 48000 Hz last 10 ms; the scale function avoids overflow in the product.
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(count, GST_SECOND, Avatar::kSampleRate);
    gst_app_src_push_buffer(GST_APP_SRC(audio), buffer);
  }
};

class SenderPeer : public Peer {
 public:
  SenderPeer() : Peer("dhsim-feed") {}
  // Needed besides the base destructor: by the time that one runs, a virtual call reaches
  // Peer::stop and sink_ is already gone.
  ~SenderPeer() override { stop(); }

  // Needs webrtc_ and ctx_ from setUp, and must finish before run because it sets onConnected.
  bool build(std::shared_ptr<RoomFeed> feed, int width, int height, int fps) {
    sink_ = std::make_shared<FeedSink>();
    sink_->fps = fps;
    GError* err = nullptr;
    // Audio first, as the room's offers list the publisher's streams.
    std::string desc =
        "appsrc name=a is-live=true format=time do-timestamp=true "
        "caps=audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1 "
        "! audioconvert ! audioresample ! opusenc frame-size=10 ! rtpopuspay pt=111 "
        "! application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 "
        "! queue name=aq "
        "appsrc name=v is-live=true format=time do-timestamp=true "
        "! videoconvert ! queue max-size-buffers=2 leaky=downstream "
        "! vp8enc deadline=1 cpu-used=8 threads=2 end-usage=cbr target-bitrate=2000000 "
        "keyframe-max-dist=60 ! rtpvp8pay pt=96 picture-id-mode=15-bit "
        "! application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000 "
        "! queue name=vq";
    // FALSE turns off automatic ghost pads; the loop below makes them by hand from the two named
    // queues.
    GstElement* bin = gst_parse_bin_from_description(desc.c_str(), FALSE, &err);
    if (!bin) {
      std::fprintf(stderr, "dhsim-room: feed pipeline: %s\n", err ? err->message : "?");
      if (err) g_error_free(err);
      return false;
    }
    if (err) g_error_free(err);
    gst_bin_add(GST_BIN(runner_.pipeline()), bin);
    // The sink keeps its own references: the feed thread may push once more while the
    // pipeline goes away.
    sink_->audio = gst_bin_get_by_name(GST_BIN(bin), "a");
    sink_->video = gst_bin_get_by_name(GST_BIN(bin), "v");
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width",
                                        G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                        "framerate", GST_TYPE_FRACTION, fps, 1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(sink_->video), caps);
    gst_caps_unref(caps);
    // Recorded along with the caps just set, so the first frame of this size does not set them
    // again.
    sink_->width = width;
    sink_->height = height;
    unsigned index = 0;
    // The order fixes the m-lines: "aq" goes to sink_0 and "vq" to sink_1.
    for (const char* name : {"aq", "vq"}) {
      GstElement* q = gst_bin_get_by_name(GST_BIN(bin), name);
      GstPad* src = gst_element_get_static_pad(q, "src");
      // The queue sits inside a nested bin while webrtcbin is outside it, and GStreamer links pads
      // only within one parent. The ghost pad exposes the queue's source on the bin's edge.
      GstPad* ghost = gst_ghost_pad_new(name, src);
      gst_element_add_pad(bin, ghost);
      std::string padName = "sink_" + std::to_string(index);
      GstPad* target = gst_element_request_pad_simple(webrtc_, padName.c_str());
      gst_pad_link(ghost, target);
      gst_object_unref(target);
      gst_object_unref(src);
      gst_object_unref(q);
      GstWebRTCRTPTransceiver* trans = nullptr;
      g_signal_emit_by_name(webrtc_, "get-transceiver", static_cast<gint>(index), &trans);
      if (trans) {
        // webrtcbin's transceivers are send and receive by default; this keeps the offer from
        // inviting media back.
        g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
        gst_object_unref(trans);
      }
      ++index;
    }
    // Weak references, so that the stored callback keeps neither the sink nor the feed alive.
    // Until the connection is up, the sink is in no feed list and nothing is encoded.
    std::weak_ptr<FeedSink> weakSink = sink_;
    std::weak_ptr<RoomFeed> weakFeed = feed;
    ctx_->onConnected = [weakSink, weakFeed] {
      auto s = weakSink.lock();
      auto f = weakFeed.lock();
      if (s && f) f->addSink(s);
    };
    return true;
  }

  void stop() override {
    // Closes the sink first so the feed thread stops pushing while the pipeline shuts down. A push
    // already past the check still has valid appsrcs, since the sink holds references.
    if (sink_) sink_->open = false;
    Peer::stop();
  }

 private:
  std::shared_ptr<FeedSink> sink_;
};

}  // namespace

std::shared_ptr<MediaPeer> MediaPeer::receiver(std::shared_ptr<MediaMeter> meter,
                                               MediaPeerEvents events) {
  auto peer = std::make_shared<Peer>("dhsim-publisher");
  // Gives null if the element cannot be made or the pipeline does not start; the half-built peer
  // is then destroyed by its shared pointer.
  if (!peer->setUp(std::move(events), std::move(meter)) || !peer->run()) return nullptr;
  return peer;
}

std::shared_ptr<MediaPeer> MediaPeer::sender(std::shared_ptr<RoomFeed> feed,
                                             MediaPeerEvents events) {
  auto peer = std::make_shared<SenderPeer>();
  if (!peer->setUp(std::move(events), nullptr)) return nullptr;
  // Takes the feed's size as it is now; a later change reaches the peer through the check in
  // pushVideo. The pipeline starts last, once the pads and onConnected are in place.
  if (!peer->build(feed, feed->width(), feed->height(), feed->fps()) || !peer->run()) {
    return nullptr;
  }
  return peer;
}

// ---- Feed ----

RoomFeed::RoomFeed(std::shared_ptr<Avatar> avatar, int width, int height, int fps)
    : avatar_(std::move(avatar)), width_(width), height_(height), fps_(fps) {}

RoomFeed::~RoomFeed() { stop(); }

void RoomFeed::addSink(const std::shared_ptr<Sink>& sink) {
  std::lock_guard lock(sinksMutex_);
  // Stored as a weak pointer; run drops the entry once the sink has gone.
  sinks_.push_back(sink);
}

void RoomFeed::start() {
  std::lock_guard lock(threadMutex_);
  // A second start while the thread exists does nothing. After stop the thread is no longer
  // joinable, so the feed can start again.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void RoomFeed::stop() {
  std::lock_guard lock(threadMutex_);
  stopping_ = true;
  // The lock is held while joining, so a start from elsewhere waits until the old thread has
  // ended. The feed thread must not call this, since it cannot join itself.
  if (thread_.joinable()) thread_.join();
}

void RoomFeed::setVideoSize(int width, int height) {
  // Takes effect with the next frame drawn, without restarting the feed.
  width_ = width;
  height_ = height;
}

void RoomFeed::setStalled(bool stalled) {
  // The feed holds this lock while it draws and pushes a frame, so once setStalled(true) returns
  // no further video goes out. Audio carries on.
  std::lock_guard lock(frameMutex_);
  stalled_ = stalled;
}

void RoomFeed::run() {
  using clock = std::chrono::steady_clock;
  // 10 ms: a new answer goes out at most this long after it is there.
  constexpr size_t kChunk = Avatar::kSampleRate / 100;
  // All due times are counted from this one point, so small delays do not add up to drift.
  const auto start = clock::now();
  const auto frameTime = std::chrono::nanoseconds(std::chrono::seconds(1)) / fps_;
  std::vector<uint8_t> frame;
  std::vector<int16_t> audio(kChunk);
  uint64_t frames = 0;
  uint64_t samples = 0;
  while (!stopping_) {
    auto elapsed = clock::now() - start;
    // Strong references for this pass: the sinks stay alive during the pushes, and sinksMutex_ is
    // free again before any drawing or encoding starts.
    std::vector<std::shared_ptr<Sink>> sinks;
    {
      std::lock_guard lock(sinksMutex_);
      std::erase_if(sinks_, [](const std::weak_ptr<Sink>& s) { return s.expired(); });
      for (auto& w : sinks_) {
        if (auto s = w.lock()) sinks.push_back(std::move(s));
      }
    }
    // Speech runs by the clock, whether or not anyone listens, so the mouth keeps its pace.
    auto wantSamples = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() *
        Avatar::kSampleRate / 1000000);
    // Sends just full chunks and catches up after a delay. At 48000 Hz, 35 ms call for 1680
    // samples: three chunks of 480 go out and the other 240 wait.
    while (samples + kChunk <= wantSamples) {
      avatar_->nextAudio(audio.data(), kChunk);
      samples += kChunk;
      for (auto& s : sinks) s->pushAudio(audio.data(), kChunk);
    }
    if (elapsed >= static_cast<int64_t>(frames) * frameTime) {
      // Counted even when stalled or without sinks, so the end of a stall brings no burst of old
      // frames. A late loop catches up by one frame a pass.
      ++frames;
      std::lock_guard lock(frameMutex_);
      if (!stalled_ && !sinks.empty()) {
        int w = width_.load(), h = height_.load();
        frame.resize(static_cast<size_t>(w) * h * 4);
        avatar_->drawFrame(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), w, h,
                           frame.data(), w * 4);
        for (auto& s : sinks) s->pushVideo(frame.data(), w, h);
        // Counts frames drawn and handed out, once however many sinks there are.
        ++framesSent_;
      }
    }
    // Wakes at whichever is due first, the next frame or the next full audio chunk. At 30 frames a
    // second with one frame and no audio sent, that is 10 ms and not 33.3 ms.
    auto next =
        start + std::min(static_cast<int64_t>(frames) * frameTime,
                         std::chrono::duration_cast<clock::duration>(std::chrono::microseconds(
                             (samples + kChunk) * 1000000 / Avatar::kSampleRate)));
    // If that moment has already passed, this returns at once and the loop catches up.
    std::this_thread::sleep_until(next);
  }
}

}  // namespace dhsim
