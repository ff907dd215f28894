// The media side of the network room: the publisher's and the subscriptions' WebRTC peers
// (offer/answer, trickle ICE both ways), the camera frames handed in by external capture, the
// microphone, the decoded remote video and audio, and the remote video's size. The signalling
// (NetRoom) drives it; GstMediaEngine is the real one, tests may put a fake in its place.
//
// Peers are named by an id: kPublisher for the own publisher, the feed id for a subscription.
//
// Threads: the operations may be called from any thread (the room calls them on its signalling
// thread) and never wait for the network. Every completion and every Listener callback runs on
// one of the engine's own threads (a completion for input refused outright, such as text that
// is not SDP, may run inside the call); the room hops back to its own thread. The frame sink is
// called on the capture device's thread; the exported microphone on the engine's audio thread.
// Ownership: owned by the room; close() ends every peer and thread, after which no callback
// runs (the destructor closes too).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "korvu/KorvuVideoCaptureClientDelegate.h"
#include "korvu/RTCRemoteVideoView.h"

namespace korvu::net {

struct VideoSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const VideoSize&) const = default;
};

enum class MediaState { Connecting, Connected, Disconnected, Failed };

class MediaEngine {
 public:
  static constexpr uint64_t kPublisher = 0;

  struct Listener {
    // A local ICE candidate of `peer` for media line `mline`; an empty candidate means that
    // gathering has completed (the end of the candidates).
    std::function<void(uint64_t peer, unsigned mline, const std::string& candidate)> candidate;
    // The peer's ICE/DTLS state changed.
    std::function<void(uint64_t peer, MediaState state)> state;
  };
  // SDP text, or nothing when the step failed.
  using SdpDone = std::function<void(std::optional<std::string> sdp)>;
  using Done = std::function<void(bool ok)>;

  virtual ~MediaEngine() = default;

  // Before the first peer.
  virtual void setListener(Listener listener) = 0;

  // Publisher: our offer (audio and/or video, send only), then the server's answer.
  virtual void createPublisherOffer(bool audio, bool video, SdpDone done) = 0;
  virtual void setPublisherAnswer(const std::string& sdp, Done done) = 0;
  // What the publisher sends: a track switched off sends silence (audio) or nothing (video).
  virtual void setPublisherSending(bool audio, bool video) = 0;
  virtual void closePublisher() = 0;

  // Subscriber: the server's offer for `feed` (also a renegotiation); our answer.
  virtual void answerSubscriberOffer(uint64_t feed, const std::string& sdp, SdpDone done) = 0;
  virtual void closeFeed(uint64_t feed) = 0;
  // The feed's decoded video size once a frame has been decoded.
  virtual std::optional<VideoSize> remoteVideoSize(uint64_t feed) const = 0;

  // A remote candidate for `peer` (an empty candidate: the remote side has no more).
  virtual void addRemoteCandidate(uint64_t peer, unsigned mline, const std::string& candidate) = 0;

  // Where decoded remote video goes (latest frame wins; a slow view misses frames).
  virtual void setRemoteView(std::shared_ptr<RTCRemoteVideoView> view) = 0;
  // The remote audio: silenced or played, on the loudspeaker or the receiver.
  virtual void setSpeakerMuted(bool muted) = 0;
  virtual void setLoudSpeaker(bool loud) = 0;

  // Where external capture delivers camera frames; they are encoded at their own size and rate.
  // The same sink for the engine's life, owned by the engine (a capture device holds it weakly).
  virtual std::shared_ptr<KorvuVideoCaptureClientDelegate> frameSink() = 0;
  virtual uint64_t capturedFrames() const = 0;

  // Opens the platform microphone as 16-bit mono PCM at `sampleRate`; its audio is what the
  // publisher sends. When `exported` is set, 20 ms chunks are also handed to it on the
  // engine's audio thread. Starting again restarts. stopMicrophone() returns once no chunk is
  // being delivered; not from inside `exported`.
  using AudioChunk = std::function<void(std::span<const uint8_t> pcm, int32_t sampleRate)>;
  virtual void startMicrophone(int32_t sampleRate, AudioChunk exported) = 0;
  virtual void stopMicrophone() = 0;

  // Ends every peer and the microphone; no callback runs after it returns. Not from one of the
  // engine's own threads.
  virtual void close() = 0;
};

}  // namespace korvu::net
