// A small WebRTC peer on webrtcbin for media tests, standing where the room's server would:
// it answers a publisher's offer and records what it receives (decoded video frames, audio
// level), or offers a known pattern as a subscribed feed (a solid colour of a given size at
// 30 fps, and a 440 Hz tone). ICE on 127.0.0.1 only unless other local addresses are given (the
// host end of a test's network namespace). The test carries the SDP and candidates between it
// and the engine under test (or the room server, see JanusPeer).
//
// Any thread; results are read under a lock. Ownership: owns its pipeline; the destructor stops
// it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Image.h"
#include "platform/gst/GstRuntime.h"

namespace testsupport {

class GstPeer {
 public:
  struct Pattern {
    int width = 720;
    int height = 1280;
    // videotestsrc's solid colour, 0xAARRGGBB.
    uint32_t argb = 0xff2080e0;
    bool video = true;
    bool audio = true;
  };
  struct Candidate {
    unsigned mline;
    std::string candidate;  // empty: gathering completed
  };

  explicit GstPeer(std::vector<std::string> localAddresses = {"127.0.0.1"});
  ~GstPeer();

  // Receiving: answers `offer` (a publisher's); localSdp() holds the answer once made.
  void answer(const std::string& offer);
  // Sending: offers `pattern`; then setAnswer() with the other side's answer.
  void offer(const Pattern& pattern);
  void setAnswer(const std::string& answer);
  void addCandidate(unsigned mline, const std::string& candidate);

  std::optional<std::string> localSdp() const;
  // The same, waiting up to `limit` (a safety limit) for it to be made.
  std::optional<std::string> waitLocalSdp(std::chrono::milliseconds limit);
  // Candidates gathered since the last call.
  std::vector<Candidate> takeCandidates();
  // The same, waiting up to `limit` (a safety limit) for at least one.
  std::vector<Candidate> takeCandidates(std::chrono::milliseconds limit);
  bool connected() const { return connected_.load(); }

  // What was received.
  uint64_t videoFrames() const { return videoFrames_.load(); }
  std::optional<platform::Image> lastFrame() const;
  uint64_t audioBuffers() const { return audioBuffers_.load(); }
  // RMS of the last audio buffer, in 16-bit units.
  double audioLevel() const;
  // Called with each decoded video frame, on the peer's streaming thread (set before media).
  void setFrameCallback(std::function<void(const platform::Image&)> callback);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> videoFrames_{0};
  std::atomic<uint64_t> audioBuffers_{0};
  friend class Impl;
};

// Blue, green, red of the pixel at (x, y) of a BGRA/BGRX image.
struct Bgr {
  int b, g, r;
};
Bgr pixelAt(const platform::Image& image, int x, int y);

}  // namespace testsupport
