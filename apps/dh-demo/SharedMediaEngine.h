// A room's media engine that forwards to a GstMediaEngine shared with the app, so that dh-demo
// can read the engine's counters (bytes received) while the room owns and drives it.
//
//   auto engine = std::make_shared<korvu::net::GstMediaEngine>(ice);
//   options.mediaEngine = [engine] { return std::make_unique<SharedMediaEngine>(engine); };
//
// Threads: as korvu::net::MediaEngine. Ownership: holds the engine; closing this closes it.
#pragma once

#include <memory>

#include "korvu/net/GstMediaEngine.h"

namespace dhdemo {

class SharedMediaEngine : public korvu::net::MediaEngine {
 public:
  explicit SharedMediaEngine(std::shared_ptr<korvu::net::GstMediaEngine> engine)
      : engine_(std::move(engine)) {}
  ~SharedMediaEngine() override { engine_->close(); }

  void setListener(Listener listener) override { engine_->setListener(std::move(listener)); }
  void createPublisherOffer(bool audio, bool video, SdpDone done) override {
    engine_->createPublisherOffer(audio, video, std::move(done));
  }
  void setPublisherAnswer(const std::string& sdp, Done done) override {
    engine_->setPublisherAnswer(sdp, std::move(done));
  }
  void setPublisherSending(bool audio, bool video) override {
    engine_->setPublisherSending(audio, video);
  }
  void closePublisher() override { engine_->closePublisher(); }
  void answerSubscriberOffer(uint64_t feed, const std::string& sdp, SdpDone done) override {
    engine_->answerSubscriberOffer(feed, sdp, std::move(done));
  }
  void closeFeed(uint64_t feed) override { engine_->closeFeed(feed); }
  std::optional<korvu::net::VideoSize> remoteVideoSize(uint64_t feed) const override {
    return engine_->remoteVideoSize(feed);
  }
  void addRemoteCandidate(uint64_t peer, unsigned mline, const std::string& candidate) override {
    engine_->addRemoteCandidate(peer, mline, candidate);
  }
  void setRemoteView(std::shared_ptr<korvu::RTCRemoteVideoView> view) override {
    engine_->setRemoteView(std::move(view));
  }
  void setSpeakerMuted(bool muted) override { engine_->setSpeakerMuted(muted); }
  void setLoudSpeaker(bool loud) override { engine_->setLoudSpeaker(loud); }
  std::shared_ptr<korvu::KorvuVideoCaptureClientDelegate> frameSink() override {
    return engine_->frameSink();
  }
  uint64_t capturedFrames() const override { return engine_->capturedFrames(); }
  void startMicrophone(int32_t sampleRate, AudioChunk exported) override {
    engine_->startMicrophone(sampleRate, std::move(exported));
  }
  void stopMicrophone() override { engine_->stopMicrophone(); }
  void close() override { engine_->close(); }

 private:
  const std::shared_ptr<korvu::net::GstMediaEngine> engine_;
};

}  // namespace dhdemo
