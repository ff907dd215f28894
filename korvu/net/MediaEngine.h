// The media side of the network room: SDP for the publisher and the subscriptions, the camera
// frames handed in by external capture, the recorded microphone, and the remote video's size.
// The signalling (NetRoom) drives it; PlaceholderMedia carries no media, a WebRTC engine can
// take its place without touching the signalling.
//
// Threads: the offer/answer and feed operations are called on the room's signalling thread;
// the frame sink on the capture device's thread; the microphone callback runs on a thread of
// the engine's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "korvu/KorvuVideoCaptureClientDelegate.h"

namespace korvu::net {

struct VideoSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const VideoSize&) const = default;
};

class MediaEngine {
 public:
  virtual ~MediaEngine() = default;

  // Publisher: our offer, then the server's answer.
  virtual std::string createPublisherOffer(bool audio, bool video) = 0;
  virtual void setPublisherAnswer(const std::string& sdp) = 0;
  // Subscriber: the server's offer for `feed` (also a renegotiation); returns our answer.
  virtual std::string answerSubscriberOffer(uint64_t feed, const std::string& sdp) = 0;
  // The feed's video size once known.
  virtual std::optional<VideoSize> remoteVideoSize(uint64_t feed) const = 0;
  virtual void closeFeed(uint64_t feed) = 0;

  // Where external capture delivers camera frames.
  virtual std::shared_ptr<KorvuVideoCaptureClientDelegate> frameSink() = 0;
  virtual uint64_t capturedFrames() const = 0;

  // Records the microphone as 16-bit mono PCM at `sampleRate`, handing chunks to `recorded`
  // on the engine's own audio thread until stopMicrophone(). Starting twice restarts.
  using AudioChunk = std::function<void(std::span<const uint8_t> pcm, int32_t sampleRate)>;
  virtual void startMicrophone(int32_t sampleRate, AudioChunk recorded) = 0;
  // Waits until no more chunk is being delivered. Not from inside `recorded`.
  virtual void stopMicrophone() = 0;
};

}  // namespace korvu::net
