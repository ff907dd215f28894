// The media side of the simulator's room: one webrtcbin peer per videoroom handle, over loopback
// only. A publisher's peer answers the client's offer and decodes what it sends (camera VP8,
// microphone Opus), measuring frames, frame size and audio level; a subscriber's peer offers the
// digital human's feed (VP8 video and Opus audio), which one RoomFeed thread draws and voices
// from an Avatar and hands to every subscriber's peer.
//
// Threads: MediaPeer's operations from any thread (the room calls them on its I/O thread); its
// events run on webrtcbin's threads and must not block. RoomFeed runs one thread of its own.
// Ownership: the room owns its peers and its feed through shared_ptr; a peer holds the feed
// weakly through the room's registration (the feed holds its peers weakly).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/Avatar.h"

namespace dhsim {

// What the simulator receives from the kit's publishers.
struct ReceivedMedia {
  uint64_t cameraFrames = 0;  // decoded camera frames, over every publisher
  int cameraWidth = 0;        // size of the last decoded camera frame
  int cameraHeight = 0;
  uint64_t micSamples = 0;  // decoded microphone samples (48 kHz)
  // RMS level of the most recent 100 ms of decoded microphone audio, in dBFS (-100 for digital
  // silence, and for none: a muted microphone that sends nothing reads as silent once no audio
  // has arrived for kSilentAfter).
  double micLevelDb = -100.0;
};

// Receives the measurements of every publisher peer.
class MediaMeter {
 public:
  void addCameraFrame(int width, int height);
  void addMicSamples(const int16_t* samples, size_t count);
  ReceivedMedia snapshot() const;

  static constexpr std::chrono::milliseconds kSilentAfter{300};

 private:
  mutable std::mutex mutex_;
  ReceivedMedia media_;
  std::chrono::steady_clock::time_point lastMicAt_;
  double windowSquares_ = 0;
  size_t windowCount_ = 0;
};

// Callbacks from one peer, on webrtcbin's threads.
struct MediaPeerEvents {
  // A local candidate ("candidate:..." without "a="); `candidate` empty: gathering completed.
  std::function<void(unsigned mlineIndex, const std::string& candidate)> candidate;
  // DTLS is up (media can flow), or the connection failed.
  std::function<void(bool connected)> connection;
  // The first decoded buffer of "audio" or "video" from the client (publisher peers only).
  std::function<void(const char* kind)> firstMedia;
};

class RoomFeed;

class MediaPeer {
 public:
  // The peer of a publisher handle: receives and measures into `meter`.
  static std::shared_ptr<MediaPeer> receiver(std::shared_ptr<MediaMeter> meter,
                                             MediaPeerEvents events);
  // The peer of a subscriber handle: sends the feed (registers with it once connected).
  static std::shared_ptr<MediaPeer> sender(std::shared_ptr<RoomFeed> feed, MediaPeerEvents events);
  virtual ~MediaPeer() = default;

  // Receiver: takes the client's offer; `done` gets the answer, or nothing when the offer was
  // refused.
  virtual void answer(const std::string& offer,
                      std::function<void(std::optional<std::string>)> done) = 0;
  // Sender: makes the offer; `done` gets it, or nothing on failure.
  virtual void offer(std::function<void(std::optional<std::string>)> done) = 0;
  // Sender: the client's answer. False at once when it is not valid SDP.
  virtual bool setAnswer(const std::string& answer, std::function<void(bool ok)> done) = 0;
  // A remote candidate; empty: the remote candidates are complete.
  virtual void addCandidate(unsigned mlineIndex, const std::string& candidate) = 0;
  // Stops answering connectivity checks: the ICE streams are removed from the agent, so its
  // sockets close and the client's checks go unanswered.
  virtual void dropIce() = 0;
  // Ends the pipeline; no event runs after it returns. Idempotent.
  virtual void stop() = 0;
};

// The digital human's feed: draws the avatar at the room's video size and frame rate and pulls
// its speech in 10 ms chunks, on one thread, for every registered sender.
class RoomFeed : public std::enable_shared_from_this<RoomFeed> {
 public:
  struct Sink {
    virtual ~Sink() = default;
    // Called on the feed thread. `bgra` rows are `width * 4` bytes.
    virtual void pushVideo(const uint8_t* bgra, int width, int height) = 0;
    virtual void pushAudio(const int16_t* samples, size_t count) = 0;
  };

  RoomFeed(std::shared_ptr<Avatar> avatar, int width, int height, int fps);
  ~RoomFeed();
  RoomFeed(const RoomFeed&) = delete;
  RoomFeed& operator=(const RoomFeed&) = delete;

  void addSink(const std::shared_ptr<Sink>& sink);
  // Starts the thread (once). Stopping joins it.
  void start();
  void stop();

  // The size of the frames from the next one on.
  void setVideoSize(int width, int height);
  // While stalled no video frame is sent (the speech goes on). Returns after any frame being
  // sent has gone out.
  void setStalled(bool stalled);
  uint64_t framesSent() const { return framesSent_.load(); }
  int width() const { return width_.load(); }
  int height() const { return height_.load(); }
  int fps() const { return fps_; }
  Avatar& avatar() { return *avatar_; }

 private:
  void run();

  std::shared_ptr<Avatar> avatar_;
  std::atomic<int> width_;
  std::atomic<int> height_;
  const int fps_;
  std::atomic<bool> stalled_{false};
  // Held while a frame is drawn and handed out, so that setStalled() returns only once no
  // frame is on its way.
  std::mutex frameMutex_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> framesSent_{0};
  std::mutex sinksMutex_;
  std::vector<std::weak_ptr<Sink>> sinks_;
  std::mutex threadMutex_;
  std::thread thread_;
};

// True when `sdp` carries what a WebRTC peer needs (ICE credentials and a DTLS fingerprint);
// clients that only test signalling send signalling-only SDP without them.
bool isWebRtcSdp(const std::string& sdp);

}  // namespace dhsim
