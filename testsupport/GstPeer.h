// A small WebRTC peer on webrtcbin for media tests, standing where the room's server would:
// it answers a publisher's offer and records what it receives (decoded video frames, audio
// level), or offers a known pattern as a subscribed feed (a solid colour of a given size at
// 30 fps, and a 440 Hz tone). ICE on 127.0.0.1 only. The test carries the SDP and candidates
// between it and the engine under test.
//
// Any thread; results are read under a lock. Ownership: owns its pipeline; the destructor stops
// it.
#pragma once

#include <atomic>
#include <cstdint>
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

  GstPeer();
  ~GstPeer();

  // Receiving: answers `offer` (a publisher's); localSdp() holds the answer once made.
  void answer(const std::string& offer);
  // Sending: offers `pattern`; then setAnswer() with the other side's answer.
  void offer(const Pattern& pattern);
  void setAnswer(const std::string& answer);
  void addCandidate(unsigned mline, const std::string& candidate);

  std::optional<std::string> localSdp() const;
  // Candidates gathered since the last call.
  std::vector<Candidate> takeCandidates();
  bool connected() const { return connected_.load(); }

  // What was received.
  uint64_t videoFrames() const { return videoFrames_.load(); }
  std::optional<platform::Image> lastFrame() const;
  uint64_t audioBuffers() const { return audioBuffers_.load(); }
  // RMS of the last audio buffer, in 16-bit units.
  double audioLevel() const;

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
