// The room's WebRTC media engine on GStreamer webrtcbin: one pipeline per peer. The publisher
// encodes the external camera's frames (appsrc, VP8, at their own size and rate) and the
// platform microphone (Opus); each subscription decodes its feed: video frames go to the
// remote video view through a one-frame mailbox on a delivery thread of its own (latest wins),
// audio to a platform::AudioOutput. ICE: every interface by default, or only the addresses in
// the settings (loopback in tests and in the embedded simulator); STUN/TURN when given.
//
// Threads and ownership: see MediaEngine. GStreamer's streaming and signal threads belong to
// the engine; they call the Listener.
#pragma once

#include <memory>

#include "korvu/net/MediaEngine.h"
#include "platform/gst/WebRtcSupport.h"

namespace korvu::net {

class GstMediaEngine : public MediaEngine {
 public:
  explicit GstMediaEngine(platform::gst::IceSettings ice = {});
  ~GstMediaEngine() override;

  // True when GStreamer and every element the engine needs are installed.
  static bool available();

  void setListener(Listener listener) override;
  void createPublisherOffer(bool audio, bool video, SdpDone done) override;
  void setPublisherAnswer(const std::string& sdp, Done done) override;
  void setPublisherSending(bool audio, bool video) override;
  void closePublisher() override;
  void answerSubscriberOffer(uint64_t feed, const std::string& sdp, SdpDone done) override;
  void closeFeed(uint64_t feed) override;
  std::optional<VideoSize> remoteVideoSize(uint64_t feed) const override;
  void addRemoteCandidate(uint64_t peer, unsigned mline, const std::string& candidate) override;
  void setRemoteView(std::shared_ptr<RTCRemoteVideoView> view) override;
  void setSpeakerMuted(bool muted) override;
  void setLoudSpeaker(bool loud) override;
  std::shared_ptr<KorvuVideoCaptureClientDelegate> frameSink() override;
  uint64_t capturedFrames() const override;
  void startMicrophone(int32_t sampleRate, AudioChunk exported) override;
  void stopMicrophone() override;
  void close() override;

  // Decoded frames that the view never got because a newer one replaced them.
  uint64_t droppedFrames() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<KorvuVideoCaptureClientDelegate> sink_;
};

}  // namespace korvu::net
