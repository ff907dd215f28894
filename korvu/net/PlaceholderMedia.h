// The media-free engine: placeholder SDP, the remote video size read from the offer's
// "a=imageattr" line, camera frames counted, and a 440 Hz tone for the microphone (20 ms chunks,
// paced in real time on a thread of its own).
//
// Threads: see MediaEngine. Ownership: owned by the room.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "korvu/net/MediaEngine.h"

namespace korvu::net {

class PlaceholderMedia : public MediaEngine {
 public:
  PlaceholderMedia();
  ~PlaceholderMedia() override;

  std::string createPublisherOffer(bool audio, bool video) override;
  void setPublisherAnswer(const std::string& sdp) override;
  std::string answerSubscriberOffer(uint64_t feed, const std::string& sdp) override;
  std::optional<VideoSize> remoteVideoSize(uint64_t feed) const override;
  void closeFeed(uint64_t feed) override;
  std::shared_ptr<KorvuVideoCaptureClientDelegate> frameSink() override;
  uint64_t capturedFrames() const override;
  void startMicrophone(int32_t sampleRate, AudioChunk recorded) override;
  void stopMicrophone() override;

  // "a=imageattr:<pt> send [x=W,y=H]" in `sdp`, if any.
  static std::optional<VideoSize> videoSizeFromSdp(const std::string& sdp);

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  mutable std::mutex mutex_;
  std::map<uint64_t, VideoSize> sizes_;
  std::mutex micMutex_;
  std::condition_variable micWake_;
  bool micStop_ = false;
  std::thread mic_;
};

}  // namespace korvu::net
