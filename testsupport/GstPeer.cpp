/*
 * Runs one webrtcbin in a pipeline and turns its asynchronous signals into state a test can poll
 * or wait for. To receive, answer() applies the remote offer and then makes the answer; each
 * incoming stream gets its own decoding bin, whose appsink callbacks store the last frame or
 * level. To send, offer() attaches encoder bins first, so that the SDP describes them. GStreamer
 * threads write the results under mutex_, or to atomics in the owner, and gotCandidate_ wakes
 * waiters for both the SDP and the candidates.
 */
#include "testsupport/GstPeer.h"

#include <gst/app/gstappsink.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <condition_variable>

#include "platform/gst/FramePool.h"
#include "platform/gst/MediaConversion.h"
#include "platform/gst/WebRtcSupport.h"

namespace testsupport {

using platform::gst::SdpKind;

namespace {

// Announced SSRCs ("a=ssrc" in the offer), which servers that route by SSRC (Janus) need.
unsigned ssrc(unsigned stream) {
  // Starting points of neighbouring process ids lie 16 counter values apart, so peers in parallel
  // test processes get different SSRCs for their first 16 streams. The lowest bit carries the
  // stream: with pid 1000 the first video stream gets 0xbc007d00, and an audio stream made next
  // gets 0xbc007d03.
  static std::atomic<unsigned> next{0x5e000000u + static_cast<unsigned>(getpid()) * 16u};
  return next.fetch_add(1) * 2u + stream;
}

}  // namespace

class GstPeer::Impl {
 public:
  Impl(GstPeer* owner, std::vector<std::string> localAddresses)
      : owner_(owner), runner_("dh-test-peer") {
    platform::gst::IceSettings ice;
    ice.localAddresses = std::move(localAddresses);
    webrtc_ = platform::gst::makeWebRtcBin("peer", ice);
    // The pipeline keeps the element alive from here on; webrtc_ is only a plain pointer to it.
    gst_bin_add(GST_BIN(runner_.pipeline()), webrtc_);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onCandidate), this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(onGathering), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(onConnection), this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(onPad), this);
  }
  // The pipeline has to stop before any member goes: its threads call back with this object's
  // address and use the mutex, the frame pool and the callback, which are declared after runner_
  // and so are destroyed before it.
  ~Impl() { runner_.stop(); }

  static void onCandidate(GstElement*, guint mline, gchar* c, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard lock(self->mutex_);
      self->candidates_.push_back({mline, c ? c : ""});
    }
    self->gotCandidate_.notify_all();
  }
  static void onGathering(GstElement* w, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstWebRTCICEGatheringState st;
    g_object_get(w, "ice-gathering-state", &st, nullptr);
    if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    {
      std::lock_guard lock(self->mutex_);
      // An empty candidate marks the end of gathering in the same queue, behind the candidates
      // already reported. gathered_ lets it in only once, even if the state is notified as
      // complete again.
      if (!self->gathered_) self->candidates_.push_back({0, ""});
      self->gathered_ = true;
    }
    self->gotCandidate_.notify_all();
  }
  static void onConnection(GstElement* w, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState st;
    g_object_get(w, "connection-state", &st, nullptr);
    // Goes back to false when the connection leaves the connected state, so it tells the present
    // state and not whether a connection was ever made.
    static_cast<Impl*>(data)->owner_->connected_ = st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
  }

  // Received streams are decoded and recorded.
  static void onPad(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The sink pads that addSource() requests raise this signal too; only source pads carry
    // received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // A pad that has not negotiated yet has no current caps, so the caps it could produce are
    // asked for instead.
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    const char* m = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
    std::string media = m ? m : "";
    gst_caps_unref(caps);
    // Anything that is not video is decoded as Opus audio. The fixed output formats matter:
    // pixelAt() counts on four bytes a pixel in BGRx order, and onAudio() on mono 16-bit samples.
    // With sync=false samples arrive as soon as they are decoded, without waiting for the clock.
    const char* desc =
        media == "video"
            ? "queue ! rtpvp8depay ! vp8dec ! videoconvert ! video/x-raw,format=BGRx ! "
              "appsink name=sink sync=false"
            : "queue ! rtpopusdepay ! opusdec ! audioconvert ! audioresample ! "
              "audio/x-raw,format=S16LE,rate=48000,channels=1 ! appsink name=sink sync=false";
    GError* err = nullptr;
    // TRUE exposes the queue's unlinked input as a pad of the bin named "sink", which is linked
    // below; the appsink element shares that name but is looked up as an element.
    GstElement* bin = gst_parse_bin_from_description(desc, TRUE, &err);
    if (!bin) {
      if (err) g_error_free(err);
      return;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
    GstAppSinkCallbacks cb{};
    cb.new_sample = media == "video" ? onVideo : onAudio;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, self, nullptr);
    gst_object_unref(sink);
    gst_bin_add(GST_BIN(self->runner_.pipeline()), bin);
    // The pipeline is already running, and a bin added late does not follow its state by itself.
    // This comes before linking, so that no buffer meets an inactive pad.
    gst_element_sync_state_with_parent(bin);
    GstPad* sinkPad = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
  }
  static GstFlowReturn onVideo(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    platform::gst::SamplePtr sample(gst_app_sink_pull_sample(sink));
    if (auto image = platform::gst::imageFromSample(sample.get(), self->frames_.get())) {
      // Called without the lock, so the callback may use lastFrame(); it then gets the frame
      // before this one.
      if (self->onFrame_) self->onFrame_(*image);
      std::lock_guard lock(self->mutex_);
      self->last_ = std::move(*image);
    }
    // Counted after last_ is stored, so a test that sees the count rise can read that frame.
    // Samples that gave no image are counted as well.
    self->owner_->videoFrames_.fetch_add(1);
    return GST_FLOW_OK;
  }
  static GstFlowReturn onAudio(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    platform::gst::SamplePtr sample(gst_app_sink_pull_sample(sink));
    GstBuffer* buf = sample ? gst_sample_get_buffer(sample.get()) : nullptr;
    GstMapInfo map;
    if (buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      auto* s = reinterpret_cast<const int16_t*>(map.data);
      size_t n = map.size / 2;
      double sum = 0;
      for (size_t i = 0; i < n; ++i) sum += double(s[i]) * s[i];
      gst_buffer_unmap(buf, &map);
      std::lock_guard lock(self->mutex_);
      // Root mean square: the tone that offer() sends at volume 0.3 peaks near 9830, which gives a
      // level of about 6950. An empty buffer gives 0 rather than a division by zero.
      self->level_ = n ? std::sqrt(sum / double(n)) : 0;
    }
    self->owner_->audioBuffers_.fetch_add(1);
    return GST_FLOW_OK;
  }

  void setLocal(SdpKind kind) {
    platform::gst::createLocalDescription(webrtc_, kind, [this](std::optional<std::string> sdp) {
      {
        std::lock_guard lock(mutex_);
        local_ = std::move(sdp);
        // Set on failure too, so that waitLocalSdp() returns at once with an empty result instead
        // of using up its limit.
        described_ = true;
      }
      gotCandidate_.notify_all();
    });
  }

  // Adds one encoded stream and links it to a new webrtcbin input. The bin's state is not
  // synchronised here, so call this before the runner starts. A description that does not parse is
  // recorded as a test failure and adds no stream.
  void addSource(const std::string& desc) {
    GError* err = nullptr;
    GstElement* bin = gst_parse_bin_from_description(desc.c_str(), TRUE, &err);
    if (!bin) {
      ADD_FAILURE() << "peer source: " << (err ? err->message : "?");
      if (err) g_error_free(err);
      return;
    }
    gst_bin_add(GST_BIN(runner_.pipeline()), bin);
    GstPad* src = gst_element_get_static_pad(bin, "src");
    GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
    gst_pad_link(src, sink);
    gst_object_unref(src);
    gst_object_unref(sink);
  }

  GstPeer* owner_;
  platform::gst::GstPipelineRunner runner_;
  GstElement* webrtc_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable gotCandidate_;
  std::optional<std::string> local_;
  bool described_ = false;  // the local description step has ended (local_ empty: it failed)
  std::vector<Candidate> candidates_;
  bool gathered_ = false;
  std::optional<platform::Image> last_;
  std::shared_ptr<platform::gst::FramePool> frames_ = platform::gst::FramePool::create();
  double level_ = 0;
  std::function<void(const platform::Image&)> onFrame_;
};

GstPeer::GstPeer(std::vector<std::string> localAddresses)
    : impl_(std::make_shared<Impl>(this, std::move(localAddresses))) {}

// Reset by hand because connected_ and the counters are declared after impl_ and would be
// destroyed first, while the pipeline's threads can still write to them.
GstPeer::~GstPeer() { impl_.reset(); }

void GstPeer::answer(const std::string& offer) {
  impl_->runner_.start();
  auto* impl = impl_.get();
  platform::gst::setRemoteDescription(impl->webrtc_, SdpKind::Offer, offer, [impl](bool ok) {
    // If the offer is rejected no answer is attempted, and waitLocalSdp() runs to its limit and
    // returns nothing.
    if (ok) impl->setLocal(SdpKind::Answer);
  });
}

void GstPeer::offer(const Pattern& p) {
  char color[16];
  // Ten characters and the terminator fit in the buffer: the default colour gives "0xff2080e0".
  std::snprintf(color, sizeof color, "0x%08x", p.argb);
  if (p.video) {
    // A key frame at least every 30 frames, one second at this rate, lets a receiver that missed
    // the first one start decoding soon after.
    impl_->addSource(
        "videotestsrc is-live=true pattern=solid-color foreground-color=" + std::string(color) +
        " ! video/x-raw,width=" + std::to_string(p.width) + ",height=" + std::to_string(p.height) +
        ",framerate=30/1 ! videoconvert ! vp8enc deadline=1 cpu-used=8 "
        "keyframe-max-dist=30 ! rtpvp8pay pt=96 ! capsfilter "
        "caps=\"application/x-rtp,media=video,encoding-name=VP8,payload=96,ssrc=(uint)" +
        std::to_string(ssrc(0)) + "\"");
  }
  if (p.audio) {
    impl_->addSource(
        "audiotestsrc is-live=true wave=sine freq=440 volume=0.3 ! audioconvert ! "
        "audioresample ! opusenc ! rtpopuspay pt=111 ! capsfilter "
        "caps=\"application/x-rtp,media=audio,encoding-name=OPUS,payload=111,"
        "encoding-params=(string)2,ssrc=(uint)" +
        std::to_string(ssrc(1)) + "\"");
  }
  impl_->runner_.start();
  impl_->setLocal(SdpKind::Offer);
}

void GstPeer::setAnswer(const std::string& answer) {
  platform::gst::setRemoteDescription(impl_->webrtc_, SdpKind::Answer, answer);
}

void GstPeer::addCandidate(unsigned mline, const std::string& candidate) {
  platform::gst::addRemoteCandidate(impl_->webrtc_, mline, candidate);
}

std::optional<std::string> GstPeer::localSdp() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->local_;
}

std::vector<GstPeer::Candidate> GstPeer::takeCandidates() {
  std::lock_guard lock(impl_->mutex_);
  std::vector<Candidate> out;
  // Swapping empties the queue under the lock, so each candidate is handed out once.
  out.swap(impl_->candidates_);
  return out;
}

std::optional<std::string> GstPeer::waitLocalSdp(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex_);
  impl_->gotCandidate_.wait_for(lock, limit, [&] { return impl_->described_; });
  return impl_->local_;
}

std::vector<GstPeer::Candidate> GstPeer::takeCandidates(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex_);
  // Returns with whatever is queued once there is one, often not the full set; call again until
  // the empty candidate arrives.
  impl_->gotCandidate_.wait_for(lock, limit, [&] { return !impl_->candidates_.empty(); });
  std::vector<Candidate> out;
  out.swap(impl_->candidates_);
  return out;
}

std::optional<platform::Image> GstPeer::lastFrame() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->last_;
}

double GstPeer::audioLevel() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->level_;
}

void GstPeer::setFrameCallback(std::function<void(const platform::Image&)> callback) {
  // Written without the lock that guards the results, hence the need to set it before frames flow.
  impl_->onFrame_ = std::move(callback);
}

Bgr pixelAt(const platform::Image& image, int x, int y) {
  // Each pixel takes four bytes, so x = 10 starts at byte 40 of its row; the fourth byte is
  // ignored. The coordinates must lie inside the image.
  const uint8_t* p = image.row(y) + static_cast<size_t>(x) * 4;
  return {p[0], p[1], p[2]};
}

}  // namespace testsupport
