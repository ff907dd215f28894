/*
 * Runs one GStreamer pipeline per WebRTC peer: a publisher that sends microphone and camera, and a
 * subscription for each feed. Outgoing samples go from the audio callback or the capture thread
 * into the publisher's appsrc. Incoming pads get a decoder chain when they appear; audio ends in
 * one shared output, video in a one-frame slot that a delivery thread empties into the view. One
 * mutex guards the peer map and shared state, and is released before pipelines are stopped or
 * listeners called. A peer has to exist before its answer or candidates arrive.
 */
#include "korvu/net/GstMediaEngine.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "korvu/KorvuLog.h"
#include "platform/AudioOutput.h"
#include "platform/AudioUnit.h"
#include "platform/gst/FramePool.h"
#include "platform/gst/GstRuntime.h"
#include "platform/gst/MediaConversion.h"

namespace korvu::net {

using platform::gst::GstPipelineRunner;

namespace {

// Both payload numbers lie in RTP's dynamic range, 96 to 127, so the SDP gives them their meaning.
// The payloader's pt and the caps behind it have to use the same number.
constexpr int kOpusPayload = 111;
constexpr int kVp8Payload = 96;
constexpr int kPlayRate = 48000;
constexpr int kPlayChannels = 2;

// A fixed SSRC in the payloader's caps makes webrtcbin announce it ("a=ssrc") in the offer:
// servers that route by SSRC (Janus) drop RTP from SSRCs their offer did not name.
guint newSsrc() {
  // All calls share one generator and std::mt19937 is not thread-safe, hence the lock. It yields
  // 32 bits, the full width of an SSRC.
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  return static_cast<guint>(random());
}

std::string peerName(uint64_t peer) {
  return peer == MediaEngine::kPublisher ? std::string("publisher")
                                         : "feed " + std::to_string(peer);
}

}  // namespace

// Held by shared_ptr because peers and the frame sink keep only weak references and lock them for
// the length of a call. A strong reference from a peer would form a cycle through peers_.
class GstMediaEngine::Impl : public std::enable_shared_from_this<GstMediaEngine::Impl> {
 public:
  explicit Impl(platform::gst::IceSettings ice) : ice_(std::move(ice)) {
    platform::gst::ensureInitialized();
  }
  ~Impl() { close(); }

  // One pipeline with its webrtcbin. GStreamer callbacks receive this object as a raw pointer, so
  // it has to outlive its running pipeline.
  struct Peer {
    uint64_t id = 0;
    std::weak_ptr<Impl> engine;
    std::unique_ptr<GstPipelineRunner> runner;
    GstElement* webrtc = nullptr;    // owned by the pipeline
    GstElement* videoSrc = nullptr;  // publisher only; a reference of ours
    GstElement* audioSrc = nullptr;  // publisher only; a reference of ours
    // The last MediaState that onConnection() reported, as an int; -1 before the first.
    std::atomic<int> lastState{-1};
    std::atomic<bool> gathered{false};
    // Decoded frames' pixels, recycled once the view has let go of them.
    std::shared_ptr<platform::gst::FramePool> frames = platform::gst::FramePool::create();
  };

  // ---- peers ----
  std::shared_ptr<Peer> makePeer(uint64_t id) {
    auto peer = std::make_shared<Peer>();
    peer->id = id;
    peer->engine = weak_from_this();
    peer->runner = std::make_unique<GstPipelineRunner>("dh-" + peerName(id));
    peer->webrtc = platform::gst::makeWebRtcBin("webrtc", ice_);
    if (!peer->webrtc) return nullptr;
    gst_bin_add(GST_BIN(peer->runner->pipeline()), peer->webrtc);
    g_signal_connect(peer->webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), peer.get());
    g_signal_connect(peer->webrtc, "notify::ice-gathering-state", G_CALLBACK(onGathering),
                     peer.get());
    g_signal_connect(peer->webrtc, "notify::connection-state", G_CALLBACK(onConnection),
                     peer.get());
    uint64_t pid = id;
    std::weak_ptr<Impl> weak = weak_from_this();
    // Captures the id and a weak engine, not the peer: the peer owns the runner that stores this
    // callback, so a shared_ptr to the peer would keep both alive.
    peer->runner->setErrorCallback([weak, pid](const std::string& text) {
      KorvuLog::error("media " + peerName(pid) + ": " + text);
      if (auto self = weak.lock()) self->reportState(pid, MediaState::Failed);
    });
    return peer;
  }

  static void shutdownPeer(const std::shared_ptr<Peer>& peer) {
    if (!peer) return;
    // Stopping comes first, because the pipeline's threads run callbacks that use the raw peer
    // pointer. Call this without holding mutex_: those threads may be waiting for it in deliver()
    // or output().
    peer->runner->stop();
    g_signal_handlers_disconnect_by_data(peer->webrtc, peer.get());
    if (peer->videoSrc) gst_object_unref(peer->videoSrc);
    if (peer->audioSrc) gst_object_unref(peer->audioSrc);
    peer->videoSrc = peer->audioSrc = nullptr;
  }

  std::shared_ptr<Peer> findPeer(uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(id);
    // The returned shared_ptr keeps the peer object alive after the lock is gone, even if another
    // thread erases the entry meanwhile.
    return it == peers_.end() ? nullptr : it->second;
  }

  void reportState(uint64_t peer, MediaState state) {
    // The listener is copied under the lock and called without it, so it can use engine calls that
    // lock mutex_, such as remoteVideoSize(), without deadlock.
    Listener l;
    {
      std::lock_guard lock(mutex_);
      l = listener_;
    }
    if (l.state) l.state(peer, state);
  }
  void reportCandidate(uint64_t peer, unsigned mline, const std::string& candidate) {
    Listener l;
    {
      std::lock_guard lock(mutex_);
      l = listener_;
    }
    if (l.candidate) l.candidate(peer, mline, candidate);
  }

  static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    if (auto self = peer->engine.lock()) {
      self->reportCandidate(peer->id, mline, candidate ? candidate : "");
    }
  }
  static void onGathering(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    // The exchange is reached only when gathering is complete and lets the first arrival through.
    // The empty candidate marks the end of candidates, at most once per peer from here.
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || peer->gathered.exchange(true)) return;
    if (auto self = peer->engine.lock()) self->reportCandidate(peer->id, 0, "");
  }
  static void onConnection(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    GstWebRTCPeerConnectionState state;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    std::optional<MediaState> mapped;
    switch (state) {
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        mapped = MediaState::Connecting;
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        mapped = MediaState::Connected;
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        mapped = MediaState::Disconnected;
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        mapped = MediaState::Failed;
        break;
      default:
        break;
    }
    // Stores the new state and compares it with the old one in one atomic step, so repeats are
    // dropped: Connecting, Connected, Connected reports the first two. States without a mapping,
    // such as new and closed, leave lastState as it was.
    if (!mapped || peer->lastState.exchange(static_cast<int>(*mapped)) == static_cast<int>(*mapped))
      return;
    if (auto self = peer->engine.lock()) self->reportState(peer->id, *mapped);
  }

  // ---- publisher ----
  // appsrc ! convert ! encoder ! payloader ! capsfilter ! webrtcbin, the transceiver send-only.
  bool addSendBranch(Peer& peer, bool video) {
    // Builds the chain for one kind of media and links it to a newly requested webrtcbin pad. On
    // false the caller discards the whole peer, so a partly linked branch is not taken apart here.
    GstElement* pipe = peer.runner->pipeline();
    GstElement* src = platform::gst::makeElement("appsrc");
    GstElement* convert = platform::gst::makeElement(video ? "videoconvert" : "audioconvert");
    GstElement* resample = video ? nullptr : platform::gst::makeElement("audioresample");
    GstElement* queue = platform::gst::makeElement("queue");
    GstElement* enc = platform::gst::makeElement(video ? "vp8enc" : "opusenc");
    GstElement* pay = platform::gst::makeElement(video ? "rtpvp8pay" : "rtpopuspay");
    GstElement* filter = platform::gst::makeElement("capsfilter");
    if (!src || !convert || (!video && !resample) || !queue || !enc || !pay || !filter) {
      for (GstElement* e : {src, convert, resample, queue, enc, pay, filter}) {
        // New elements carry a floating reference and are in no bin yet; sinking and then dropping
        // it destroys them.
        if (e) gst_object_unref(gst_object_ref_sink(e));
      }
      return false;
    }
    // Buffers pushed without a timestamp get the running time on arrival. With block off, a push
    // returns at once instead of holding up the camera or audio thread.
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block",
                 FALSE, nullptr);
    // A live source that cannot be sent fast enough drops rather than queues without bound.
    g_object_set(queue, "leaky", 2, "max-size-buffers", 8u, "max-size-bytes", 0u, "max-size-time",
                 guint64(0), nullptr);
    GstCaps* rtp;
    if (video) {
      g_object_set(src, "max-bytes", guint64(8u << 20), nullptr);
      // Set for live sending: fast encoding, no look-ahead, and a key frame at least every 60
      // frames, which is 4 seconds at 15 frames a second.
      g_object_set(enc, "deadline", gint64(1), "cpu-used", 8, "keyframe-max-dist", 60,
                   "target-bitrate", 1000000, "error-resilient", 1, "lag-in-frames", 0, nullptr);
      g_object_set(pay, "pt", kVp8Payload, "picture-id-mode", 2, nullptr);
      rtp = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                                "encoding-name", G_TYPE_STRING, "VP8", "payload", G_TYPE_INT,
                                kVp8Payload, "clock-rate", G_TYPE_INT, 90000, "ssrc", G_TYPE_UINT,
                                newSsrc(), nullptr);
    } else {
      g_object_set(src, "max-bytes", guint64(256u << 10), nullptr);
      g_object_set(pay, "pt", kOpusPayload, nullptr);
      // RTP declares Opus with a 48000 Hz clock and two channels whatever the real input is, so
      // these values stay the same for a 16000 Hz mono microphone.
      rtp = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio",
                                "encoding-name", G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT,
                                kOpusPayload, "clock-rate", G_TYPE_INT, 48000, "encoding-params",
                                G_TYPE_STRING, "2", "ssrc", G_TYPE_UINT, newSsrc(), nullptr);
    }
    g_object_set(filter, "caps", rtp, nullptr);
    gst_caps_unref(rtp);
    if (video) {
      gst_bin_add_many(GST_BIN(pipe), src, queue, convert, enc, pay, filter, nullptr);
      if (!gst_element_link_many(src, queue, convert, enc, pay, filter, nullptr)) return false;
    } else {
      gst_bin_add_many(GST_BIN(pipe), src, queue, convert, resample, enc, pay, filter, nullptr);
      if (!gst_element_link_many(src, queue, convert, resample, enc, pay, filter, nullptr))
        return false;
    }
    GstPad* srcPad = gst_element_get_static_pad(filter, "src");
    GstPad* sinkPad = gst_element_request_pad_simple(peer.webrtc, "sink_%u");
    bool linked = sinkPad && gst_pad_link(srcPad, sinkPad) == GST_PAD_LINK_OK;
    if (linked) {
      GstWebRTCRTPTransceiver* trans = nullptr;
      g_object_get(sinkPad, "transceiver", &trans, nullptr);
      if (trans) {
        // Without this the transceiver would offer to receive as well, while the server's media
        // arrives on the separate subscription peers.
        g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
        gst_object_unref(trans);
      }
    }
    gst_object_unref(srcPad);
    if (sinkPad) gst_object_unref(sinkPad);
    (video ? peer.videoSrc : peer.audioSrc) = GST_ELEMENT(gst_object_ref(src));
    return linked;
  }

  // Replaces any earlier publisher, so there is at most one. done receives nullopt if neither
  // audio nor video is wanted, a branch cannot be built or the pipeline does not start; otherwise
  // it is handed on to the creation of the offer.
  void createPublisherOffer(bool audio, bool video, SdpDone done) {
    closePublisher();
    auto peer = makePeer(kPublisher);
    if (!peer || (!audio && !video) || (audio && !addSendBranch(*peer, false)) ||
        (video && !addSendBranch(*peer, true))) {
      KorvuLog::error("media publisher: the send pipeline could not be built");
      shutdownPeer(peer);
      return done(std::nullopt);
    }
    if (audio) {
      // The microphone is mono. Its rate is the one last stored by startMicrophone(), or 16000
      // before the first call.
      GstCaps* caps = platform::gst::capsForPcm16(micRate_.load(), 1);
      gst_app_src_set_caps(GST_APP_SRC(peer->audioSrc), caps);
      gst_caps_unref(caps);
    }
    if (!peer->runner->start()) {
      KorvuLog::error("media publisher: the pipeline did not start");
      shutdownPeer(peer);
      return done(std::nullopt);
    }
    // Only a playing pipeline is handed the microphone and camera: a live source stamps what
    // it is given with the running time, which has no base before then (audio stamped that
    // way stalled the encoder for good).
    {
      std::lock_guard lock(mutex_);
      peers_[kPublisher] = peer;
      // The new appsrc has no caps yet, so the next camera frame has to set them even if its size
      // is unchanged.
      videoCaps_.reset();
    }
    platform::gst::createLocalDescription(peer->webrtc, platform::gst::SdpKind::Offer,
                                          std::move(done));
  }

  void setPublisherAnswer(const std::string& sdp, Done done) {
    // done is passed on as a copy because it may still be needed here: a missing publisher or a
    // false return from setRemoteDescription() is reported as done(false).
    auto peer = findPeer(kPublisher);
    if (!peer || !platform::gst::setRemoteDescription(peer->webrtc, platform::gst::SdpKind::Answer,
                                                      sdp, done)) {
      if (done) done(false);
    }
  }

  // The peer leaves the map under the lock and is shut down outside it, so new samples no longer
  // find it while its threads finish.
  void closePublisher() {
    std::shared_ptr<Peer> peer;
    {
      std::lock_guard lock(mutex_);
      auto it = peers_.find(kPublisher);
      if (it == peers_.end()) return;
      peer = std::move(it->second);
      peers_.erase(it);
    }
    shutdownPeer(peer);
  }

  // Camera frames, on the capture thread.
  void pushVideo(const platform::Image& image) {
    // Counted before the checks below, so the total includes frames that are not sent.
    captured_.fetch_add(1);
    GstElement* src = nullptr;
    bool newCaps = false;
    {
      std::lock_guard lock(mutex_);
      auto it = peers_.find(kPublisher);
      if (!sendVideo_ || it == peers_.end() || !it->second->videoSrc) return;
      // This extra reference keeps the appsrc alive if closePublisher() runs before the push.
      src = GST_ELEMENT(gst_object_ref(it->second->videoSrc));
      VideoSize size{image.width(), image.height()};
      // Caps are renewed only when the size or the presence of alpha changes: after 640x480
      // frames, the first 480x640 frame sets new caps and the second does not.
      if (!videoCaps_ || !(*videoCaps_ == size) || videoAlpha_ != image.hasAlpha()) {
        videoCaps_ = size;
        videoAlpha_ = image.hasAlpha();
        newCaps = true;
      }
    }
    if (newCaps) {
      // Variable frame rate: the frames come at the camera's own pace.
      GstCaps* caps = platform::gst::capsForImage(image, 0);
      gst_app_src_set_caps(GST_APP_SRC(src), caps);
      gst_caps_unref(caps);
    }
    if (GstBuffer* buf =
            platform::gst::bufferFromImage(image, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE)) {
      // The push takes ownership of the buffer, so it is not released here.
      gst_app_src_push_buffer(GST_APP_SRC(src), buf);
    }
    gst_object_unref(src);
  }

  // ---- subscriptions ----
  void answerSubscriberOffer(uint64_t feed, const std::string& sdp, SdpDone done) {
    // The first offer for a feed builds its pipeline; a later offer finds the existing peer and
    // renegotiates on it.
    auto peer = findPeer(feed);
    if (!peer) {
      peer = makePeer(feed);
      if (!peer) return done(std::nullopt);
      // Connected before the offer is applied, so that no remote pad can appear without a handler
      // to link it.
      g_signal_connect(peer->webrtc, "pad-added", G_CALLBACK(onRemotePad), peer.get());
      {
        std::lock_guard lock(mutex_);
        peers_[feed] = peer;
      }
      if (!peer->runner->start()) return done(std::nullopt);
    }
    GstElement* webrtc = peer->webrtc;
    // This reference belongs to the callback, which can run after closeFeed() has dropped the
    // peer. It is released once on each path: in either branch of the callback, or below when the
    // offer is rejected.
    gst_object_ref(webrtc);
    // Both the callback and the rejection path below may have to call done, so they share one
    // moved copy.
    auto shared = std::make_shared<SdpDone>(std::move(done));
    bool parsed = platform::gst::setRemoteDescription(
        webrtc, platform::gst::SdpKind::Offer, sdp, [webrtc, shared](bool ok) {
          if (!ok) {
            gst_object_unref(webrtc);
            return (*shared)(std::nullopt);
          }
          platform::gst::createLocalDescription(
              webrtc, platform::gst::SdpKind::Answer,
              [shared](std::optional<std::string> answer) { (*shared)(std::move(answer)); });
          gst_object_unref(webrtc);
        });
    if (!parsed) {
      gst_object_unref(webrtc);
      KorvuLog::error("media " + peerName(feed) + ": the offer is not valid SDP");
      (*shared)(std::nullopt);
    }
  }

  void closeFeed(uint64_t feed) {
    if (feed == kPublisher) return;
    std::shared_ptr<Peer> peer;
    {
      std::lock_guard lock(mutex_);
      auto it = peers_.find(feed);
      if (it != peers_.end()) {
        // For an unknown feed peer stays null, which shutdownPeer() accepts.
        peer = std::move(it->second);
        peers_.erase(it);
      }
    }
    shutdownPeer(peer);
    std::lock_guard lock(mutex_);
    // Erased only after the pipeline is stopped; a last frame passing through deliver() would
    // otherwise put the size back.
    sizes_.erase(feed);
  }

  // A decoded stream appeared on a subscription's webrtcbin: depayload, decode, hand out.
  static void onRemotePad(GstElement* webrtc, GstPad* pad, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto self = peer->engine.lock();
    if (!self) return;
    platform::gst::RtpPadMedia carried = platform::gst::rtpPadMedia(pad);
    std::string& media = carried.media;  // cleared below for a stream that is not decoded
    const std::string& codec = carried.codec;
    GstElement* pipe = GST_ELEMENT(gst_element_get_parent(webrtc));
    std::vector<GstElement*> chain;
    auto add = [&](const char* factory) {
      GstElement* e = platform::gst::makeElement(factory);
      if (e) chain.push_back(e);
      return e;
    };
    bool ok = true;
    GstElement* sink = nullptr;
    // A queue runs what follows it on its own thread, so slow decoding does not hold up webrtcbin.
    add("queue");
    if (media == "video" && codec == "VP8") {
      ok = add("rtpvp8depay") && add("vp8dec");
    } else if (media == "video" && codec == "H264") {
      ok = add("rtph264depay") && add("h264parse") && add("openh264dec");
    } else if (media == "audio" && codec == "OPUS") {
      ok = add("rtpopusdepay") && add("opusdec");
    } else {
      KorvuLog::warn("media " + peerName(peer->id) + ": " + media + "/" + codec +
                     " is not decoded");
      // A stream that is not decoded is still consumed, because pushing into an unlinked pad
      // returns a flow error. Clearing media skips the decoding tails below.
      sink = add("fakesink");
      media.clear();
    }
    if (ok && media == "video") {
      ok = add("videoconvert");
      GstElement* filter = add("capsfilter");
      if (filter) {
        // The view takes BGRA images; BGRx has the same byte order with the fourth byte unused.
        GstCaps* want = gst_caps_from_string("video/x-raw,format=BGRx");
        g_object_set(filter, "caps", want, nullptr);
        gst_caps_unref(want);
      }
      sink = add("appsink");
    } else if (ok && media == "audio") {
      ok = add("audioconvert") && add("audioresample");
      GstElement* filter = add("capsfilter");
      if (filter) {
        // Brings each audio stream to the format the shared output is opened with, so
        // onAudioSample() can write the samples unchanged.
        GstCaps* want = platform::gst::capsForPcm16(kPlayRate, kPlayChannels);
        g_object_set(filter, "caps", want, nullptr);
        gst_caps_unref(want);
      }
      sink = add("appsink");
    }
    if (!ok || !sink) {
      // Nothing is in the pipeline yet, so releasing the floating elements is enough.
      for (GstElement* e : chain) gst_object_unref(gst_object_ref_sink(e));
      gst_object_unref(pipe);
      return;
    }
    if (!media.empty()) {
      // Samples are handed on as they arrive instead of at their clock time, and the oldest is
      // dropped when two are already waiting. With async off, the state change does not wait for a
      // first sample.
      g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 2u, "drop", TRUE, nullptr);
      GstAppSinkCallbacks callbacks{};
      callbacks.new_sample = media == "video" ? onVideoSample : onAudioSample;
      gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, peer, nullptr);
    } else {
      g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    }
    // The order matters: the chain is added, linked and brought to the pipeline's state before the
    // remote pad is linked to it. An element that is not yet active would refuse the data as
    // flushing.
    for (GstElement* e : chain) gst_bin_add(GST_BIN(pipe), e);
    for (size_t i = 0; i + 1 < chain.size(); ++i) gst_element_link(chain[i], chain[i + 1]);
    for (GstElement* e : chain) gst_element_sync_state_with_parent(e);
    GstPad* sinkPad = gst_element_get_static_pad(chain.front(), "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    gst_object_unref(pipe);
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        onReceivedRtp, peer, nullptr);
  }

  // Counts the RTP bytes a subscription's webrtcbin hands out (after SRTP), for the bitrate.
  static GstPadProbeReturn onReceivedRtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    // Packets can come singly or as a list, and both forms are summed: a list of three 1200-byte
    // packets adds 3600.
    uint64_t bytes = 0;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
      bytes = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      for (guint i = 0, n = gst_buffer_list_length(list); i < n; ++i) {
        bytes += gst_buffer_get_size(gst_buffer_list_get(list, i));
      }
    }
    if (auto self = peer->engine.lock()) self->receivedBytes_ += bytes;
    return GST_PAD_PROBE_OK;
  }

  static GstFlowReturn onVideoSample(GstAppSink* sink, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    // Pulled even if the engine is gone, so that the sample leaves the sink's queue. Samples that
    // cannot be used are skipped with GST_FLOW_OK, because an error would stop the stream.
    platform::gst::SamplePtr sample(gst_app_sink_pull_sample(sink));
    auto self = peer->engine.lock();
    if (!sample || !self) return GST_FLOW_OK;
    if (auto image = platform::gst::imageFromSample(sample.get(), peer->frames.get())) {
      self->deliver(peer->id, std::move(*image));
    }
    return GST_FLOW_OK;
  }

  static GstFlowReturn onAudioSample(GstAppSink* sink, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    platform::gst::SamplePtr sample(gst_app_sink_pull_sample(sink));
    auto self = peer->engine.lock();
    if (!sample || !self) return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_OK;
    // The span points into the mapped buffer, so the write has to come before the unmap. A buffer
    // of 3840 bytes holds 1920 values: 960 stereo frames, or 20 ms.
    if (auto out = self->output()) {
      out->write(std::span<const int16_t>(reinterpret_cast<const int16_t*>(map.data),
                                          map.size / sizeof(int16_t)));
    }
    gst_buffer_unmap(buffer, &map);
    return GST_FLOW_OK;
  }

  std::shared_ptr<platform::AudioOutput> output() {
    std::lock_guard lock(mutex_);
    // Opened on the first decoded audio, when the mute and route chosen earlier are applied. If
    // that fails, output_ stays null and the next sample tries again.
    if (!output_) {
      output_ = platform::AudioOutput::create({kPlayRate, kPlayChannels});
      if (output_) {
        output_->setMuted(speakerMuted_);
        output_->setRoute(loud_ ? platform::AudioRoute::Speaker : platform::AudioRoute::Receiver);
      }
    }
    return output_;
  }

  // ---- decoded video: one slot, one delivery thread ----
  void deliver(uint64_t feed, platform::Image image) {
    // Does not wait for drawing: a frame still in the slot is replaced and counted as dropped. If
    // frames 1, 2 and 3 arrive while frame 0 is drawn, frame 3 is drawn next and the count rises
    // by 2.
    std::lock_guard lock(mutex_);
    sizes_[feed] = VideoSize{image.width(), image.height()};
    if (closed_) return;
    if (slot_) ++droppedFrames_;
    slot_ = std::move(image);
    // Started by the first frame, and only while closed_ is false, so no thread can appear after
    // close() has gone on to join it.
    if (!deliveryThread_.joinable()) deliveryThread_ = std::thread([this] { deliveryLoop(); });
    wake_.notify_one();
  }

  void deliveryLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return closed_ || slot_.has_value(); });
      // Tested before the slot is read, so a frame still waiting at close is discarded.
      if (closed_) return;
      platform::Image frame = std::move(*slot_);
      slot_.reset();
      // The copy keeps the view alive while it draws without the lock. renderFrame() can call the
      // application's delegate, which may call the engine in turn.
      auto view = view_;
      lock.unlock();
      if (view) view->renderFrame(frame);
      lock.lock();
    }
  }

  // ---- microphone ----
  static platform::OSStatus onMicrophone(void* refCon, platform::AudioUnitRenderActionFlags* flags,
                                         const platform::AudioTimeStamp* ts, uint32_t bus,
                                         uint32_t frames, platform::AudioBufferList*) {
    // The callback only announces that input is ready. The samples are fetched with render() into
    // a buffer of our own, so the buffer list passed in is ignored.
    auto* self = static_cast<Impl*>(refCon);
    auto& pcm = self->micBuffer_;
    pcm.assign(frames, 0);
    platform::AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = 1;
    list.mBuffers[0].mDataByteSize = frames * 2;
    list.mBuffers[0].mData = pcm.data();
    platform::OSStatus st = self->mic_->render(flags, ts, bus, frames, &list);
    if (st != platform::kAudioNoErr) return st;
    // The byte count is read back after render() and decides how many samples go on: 640 bytes
    // make 320.
    self->onMicFrames(std::span<const int16_t>(pcm.data(), list.mBuffers[0].mDataByteSize / 2));
    return platform::kAudioNoErr;
  }

  void onMicFrames(std::span<const int16_t> pcm) {
    const int rate = micRate_.load();
    // Export comes before the publisher checks, so it works without a publisher and is not
    // silenced by setPublisherSending().
    if (micExport_) {
      // At 16000 Hz a chunk is 320 samples, or 640 bytes. A first callback of 512 samples gives
      // one chunk and leaves 192; a second makes 704, gives two chunks and leaves 64.
      const size_t chunk = static_cast<size_t>(rate / 50);  // 20 ms
      micChunk_.insert(micChunk_.end(), pcm.begin(), pcm.end());
      size_t at = 0;
      while (micChunk_.size() - at >= chunk) {
        micExport_(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(micChunk_.data() + at),
                                            chunk * 2),
                   rate);
        at += chunk;
      }
      micChunk_.erase(micChunk_.begin(), micChunk_.begin() + static_cast<ptrdiff_t>(at));
    }
    GstElement* src = nullptr;
    bool silent = false;
    {
      std::lock_guard lock(mutex_);
      auto it = peers_.find(kPublisher);
      if (it == peers_.end() || !it->second->audioSrc) return;
      src = GST_ELEMENT(gst_object_ref(it->second->audioSrc));
      silent = !sendAudio_;
    }
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, pcm.size_bytes(), nullptr);
    // Audio that is switched off is sent as zeros, so the stream goes on without a gap. Video
    // differs: pushVideo() simply returns.
    if (silent) {
      gst_buffer_memset(buf, 0, 0, pcm.size_bytes());
    } else {
      gst_buffer_fill(buf, 0, pcm.data(), pcm.size_bytes());
    }
    gst_app_src_push_buffer(GST_APP_SRC(src), buf);
    gst_object_unref(src);
  }

  void startMicrophone(int32_t sampleRate, AudioChunk exported) {
    // Called before the lock is taken, because it locks the same mutex.
    stopMicrophone();
    std::lock_guard micLock(micMutex_);
    // A rate of zero or less selects 16000. The rate, export callback and leftover samples are set
    // before the unit starts, since its callback uses them without micMutex_.
    micRate_ = sampleRate > 0 ? sampleRate : 16000;
    micExport_ = std::move(exported);
    micChunk_.clear();
    platform::AudioComponentDescription desc;
    desc.componentType = platform::kAudioUnitType_Output;
    desc.componentSubType = platform::kAudioUnitSubType_RemoteIO;
    desc.componentManufacturer = platform::kAudioUnitManufacturer_Apple;
    auto component = platform::AudioComponent::findNext(nullptr, desc);
    if (!component || !(mic_ = component->newInstance())) {
      KorvuLog::error("media: no microphone");
      return;
    }
    platform::AudioStreamBasicDescription f;
    f.mSampleRate = micRate_.load();
    f.mFormatID = platform::kAudioFormatLinearPCM;
    f.mFormatFlags = platform::kAudioFormatFlagIsSignedInteger | platform::kAudioFormatFlagIsPacked;
    // Packed 16-bit mono makes two bytes a frame and one frame a packet; onMicrophone() sizes its
    // buffer by the same two bytes.
    f.mBytesPerPacket = 2;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 2;
    f.mChannelsPerFrame = 1;
    f.mBitsPerChannel = 16;
    // On a RemoteIO unit bus 1 is the microphone, and its output scope is the side the application
    // reads. The first call that fails ends the sequence and the unit is given up.
    if (mic_->setEnableIO(platform::AudioUnitScope::Input, 1, 1) != platform::kAudioNoErr ||
        mic_->setStreamFormat(platform::AudioUnitScope::Output, 1, f) != platform::kAudioNoErr ||
        mic_->setInputCallback(platform::AudioUnitScope::Global, 1, onMicrophone, this) !=
            platform::kAudioNoErr ||
        mic_->start() != platform::kAudioNoErr) {
      KorvuLog::error("media: the microphone did not start");
      mic_.reset();
    }
  }

  void stopMicrophone() {
    std::lock_guard micLock(micMutex_);
    if (mic_) {
      // The callback uses mic_ and micExport_ without a lock, so the unit is stopped before either
      // is cleared.
      mic_->stop();
      mic_.reset();
    }
    micExport_ = nullptr;
  }

  // Can run again from ~Impl(), so each step accepts that its work is already done. Peers are
  // taken out under the lock but stopped outside it, because their threads may be waiting for
  // mutex_. With the listener cleared, callbacks that look it up later report nothing.
  void close() {
    std::map<uint64_t, std::shared_ptr<Peer>> peers;
    {
      std::lock_guard lock(mutex_);
      peers.swap(peers_);
      closed_ = true;
      listener_ = {};
      wake_.notify_all();
    }
    stopMicrophone();
    for (auto& [id, peer] : peers) shutdownPeer(peer);
    // close() can be reached from a call the view makes on the delivery thread, and a thread
    // cannot join itself.
    if (deliveryThread_.joinable() && deliveryThread_.get_id() != std::this_thread::get_id()) {
      deliveryThread_.join();
    } else if (deliveryThread_.joinable()) {
      deliveryThread_.detach();
    }
    std::lock_guard lock(mutex_);
    // Released after the pipelines that write to it have been stopped.
    output_.reset();
  }

  const platform::gst::IceSettings ice_;
  mutable std::mutex mutex_;
  Listener listener_;
  std::map<uint64_t, std::shared_ptr<Peer>> peers_;
  // Size of the last decoded frame of each feed, until closeFeed() removes it.
  std::map<uint64_t, VideoSize> sizes_;
  std::shared_ptr<RTCRemoteVideoView> view_;
  std::shared_ptr<platform::AudioOutput> output_;
  bool speakerMuted_ = false;
  bool loud_ = true;
  bool sendAudio_ = true;
  bool sendVideo_ = true;
  // Together with videoAlpha_, describes the caps last chosen for the publisher's appsrc; empty
  // until its first frame.
  std::optional<VideoSize> videoCaps_;
  bool videoAlpha_ = false;
  // The newest decoded frame that the delivery thread has not yet taken, from whichever feed it
  // came.
  std::optional<platform::Image> slot_;
  uint64_t droppedFrames_ = 0;
  bool closed_ = false;
  std::condition_variable wake_;
  std::thread deliveryThread_;
  std::atomic<uint64_t> captured_{0};
  std::atomic<uint64_t> receivedBytes_{0};

  // Microphone: the unit and its callback's state (the callback runs on the unit's thread while
  // the unit runs; start and stop are serialised by micMutex_).
  std::mutex micMutex_;
  std::shared_ptr<platform::AudioUnit> mic_;
  std::atomic<int> micRate_{16000};
  AudioChunk micExport_;
  std::vector<int16_t> micBuffer_;
  // Samples waiting to fill the next export chunk.
  std::vector<int16_t> micChunk_;
};

namespace {

// A capture device may keep this sink longer than the engine lives; the weak reference then makes
// late frames do nothing. The frame's own timestamp is ignored, since appsrc stamps frames on
// arrival.
class FrameSink : public KorvuVideoCaptureClientDelegate {
 public:
  explicit FrameSink(std::weak_ptr<GstMediaEngine::Impl> engine) : engine_(std::move(engine)) {}
  void onIncomingCapturedData(const platform::Image& frame, KorvuMediaTime) override {
    if (auto e = engine_.lock()) e->pushVideo(frame);
  }

 private:
  std::weak_ptr<GstMediaEngine::Impl> engine_;
};

}  // namespace

// Members are initialised in declaration order, so impl_ has to be declared before frameSink_,
// which takes a weak reference to it.
GstMediaEngine::GstMediaEngine(platform::gst::IceSettings ice)
    : impl_(std::make_shared<Impl>(std::move(ice))),
      frameSink_(std::make_shared<FrameSink>(impl_)) {}

// Closes explicitly, because a callback that holds a temporary reference can delay ~Impl() beyond
// this point.
GstMediaEngine::~GstMediaEngine() { impl_->close(); }

// The H.264 elements are not in the list, so true does not promise that an H.264 feed can be
// decoded.
bool GstMediaEngine::available() {
  return platform::gst::hasElements({"webrtcbin", "appsrc", "appsink", "vp8enc", "vp8dec",
                                     "opusenc", "opusdec", "rtpvp8pay", "rtpvp8depay", "rtpopuspay",
                                     "rtpopusdepay", "videoconvert", "audioconvert",
                                     "audioresample", "nicesrc"});
}

void GstMediaEngine::setListener(Listener listener) {
  std::lock_guard lock(impl_->mutex_);
  impl_->listener_ = std::move(listener);
}

void GstMediaEngine::createPublisherOffer(bool audio, bool video, SdpDone done) {
  impl_->createPublisherOffer(audio, video, std::move(done));
}

void GstMediaEngine::setPublisherAnswer(const std::string& sdp, Done done) {
  impl_->setPublisherAnswer(sdp, std::move(done));
}

// Takes effect on the next samples without a new offer, and the values also apply to a publisher
// created later.
void GstMediaEngine::setPublisherSending(bool audio, bool video) {
  std::lock_guard lock(impl_->mutex_);
  impl_->sendAudio_ = audio;
  impl_->sendVideo_ = video;
}

void GstMediaEngine::closePublisher() { impl_->closePublisher(); }

void GstMediaEngine::answerSubscriberOffer(uint64_t feed, const std::string& sdp, SdpDone done) {
  impl_->answerSubscriberOffer(feed, sdp, std::move(done));
}

void GstMediaEngine::closeFeed(uint64_t feed) { impl_->closeFeed(feed); }

// Gives nullopt until the feed's first frame is decoded, and again after closeFeed().
std::optional<VideoSize> GstMediaEngine::remoteVideoSize(uint64_t feed) const {
  std::lock_guard lock(impl_->mutex_);
  auto it = impl_->sizes_.find(feed);
  if (it == impl_->sizes_.end()) return std::nullopt;
  return it->second;
}

void GstMediaEngine::addRemoteCandidate(uint64_t peer, unsigned mline,
                                        const std::string& candidate) {
  auto p = impl_->findPeer(peer);
  // A candidate that comes before its peer exists is dropped, not kept for later.
  if (!p) {
    KorvuLog::warn("media " + peerName(peer) + ": a candidate for no peer");
    return;
  }
  platform::gst::addRemoteCandidate(p->webrtc, mline, candidate);
}

// One view serves all feeds. The delivery thread looks it up for each frame, so a new view starts
// with the next one; with null, frames are taken and discarded.
void GstMediaEngine::setRemoteView(std::shared_ptr<RTCRemoteVideoView> view) {
  std::lock_guard lock(impl_->mutex_);
  impl_->view_ = std::move(view);
}

// The choice is stored even while there is no output, so that output() can apply it on creation;
// setLoudSpeaker() works the same way.
void GstMediaEngine::setSpeakerMuted(bool muted) {
  std::lock_guard lock(impl_->mutex_);
  impl_->speakerMuted_ = muted;
  if (impl_->output_) impl_->output_->setMuted(muted);
}

void GstMediaEngine::setLoudSpeaker(bool loud) {
  std::lock_guard lock(impl_->mutex_);
  impl_->loud_ = loud;
  if (impl_->output_) {
    impl_->output_->setRoute(loud ? platform::AudioRoute::Speaker : platform::AudioRoute::Receiver);
  }
}

std::shared_ptr<KorvuVideoCaptureClientDelegate> GstMediaEngine::frameSink() { return frameSink_; }

uint64_t GstMediaEngine::capturedFrames() const { return impl_->captured_.load(); }

void GstMediaEngine::startMicrophone(int32_t sampleRate, AudioChunk exported) {
  impl_->startMicrophone(sampleRate, std::move(exported));
}

void GstMediaEngine::stopMicrophone() { impl_->stopMicrophone(); }

void GstMediaEngine::close() { impl_->close(); }

// A running total over all subscriptions. The bitrate comes from two readings: 250000 more bytes
// after 2 seconds is 1000 kbit/s.
uint64_t GstMediaEngine::receivedBytes() const { return impl_->receivedBytes_.load(); }

// Counts frames overwritten in the slot, not those taken while no view was set.
uint64_t GstMediaEngine::droppedFrames() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->droppedFrames_;
}

}  // namespace korvu::net
