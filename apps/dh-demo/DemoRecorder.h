// Writes what dh-demo received to a WebM file: the decoded remote video re-encoded as VP8 (at
// the size of the first frame; later sizes are scaled into it, keeping their shape) and the
// decoded remote audio as Opus, muxed by GStreamer's webmmux. Timestamps are the times the
// media arrived, from the first frame on; a stretch without audio is filled with silence so
// that the muxer never waits for it.
//
//   DemoRecorder recorder("session.webm");
//   recorder.addVideo(frame, elapsed);        // the pipeline starts with the first frame
//   recorder.addAudio(samples, format, elapsed);
//   DemoRecorder::Summary s = recorder.finish();
//
// Threads: addVideo() and addAudio() from any thread (one of each at a time), finish() once from
// the owner's thread; a small lock guards the pipeline's state. Ownership: owns its pipeline;
// the destructor finishes.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/AudioOutput.h"
#include "platform/Image.h"

namespace dhdemo {

class DemoRecorder {
 public:
  // True when every GStreamer element the recorder uses is installed.
  static bool available();

  explicit DemoRecorder(std::string path);
  ~DemoRecorder();
  DemoRecorder(const DemoRecorder&) = delete;
  DemoRecorder& operator=(const DemoRecorder&) = delete;

  // A decoded frame (BGRA8 or BGRX8) that arrived `at` after the recording began.
  void addVideo(const platform::Image& frame, std::chrono::nanoseconds at);
  // Decoded audio, interleaved S16 in `format`, whose first sample arrived at `at`.
  void addAudio(std::span<const int16_t> samples, const platform::AudioOutputFormat& format,
                std::chrono::nanoseconds at);

  struct Summary {
    bool written = false;  // the file is complete
    std::string error;     // why not, when not
    uint64_t videoFrames = 0;
    int width = 0;  // the recorded video size
    int height = 0;
    double audioSeconds = 0;
    double seconds = 0;  // the recording's length
  };
  // Ends both streams and waits (up to a safety limit) for the file to be complete. Media added
  // later is ignored. Idempotent: later calls return the first summary.
  Summary finish();

 private:
  bool startLocked(const platform::Image& first);
  void pushAudioLocked(std::span<const int16_t> samples, int rate, int channels, GstClockTime pts);
  void fillSilenceLocked(GstClockTime until);
  std::string busErrorLocked();

  const std::string path_;
  std::mutex mutex_;
  GstElement* pipeline_ = nullptr;
  GstElement* videoSrc_ = nullptr;  // references of ours
  GstElement* audioSrc_ = nullptr;
  bool failed_ = false;
  bool finished_ = false;
  std::string error_;
  std::optional<Summary> summary_;
  int videoWidth_ = 0;  // of the frames arriving now
  int videoHeight_ = 0;
  int recordedWidth_ = 0;
  int recordedHeight_ = 0;
  uint64_t videoFrames_ = 0;
  std::chrono::nanoseconds base_{0};  // when the first frame arrived
  GstClockTime lastVideo_ = 0;
  std::optional<platform::AudioOutputFormat> audioFormat_;
  GstClockTime audioEnd_ = 0;  // the end of the audio pushed so far
  uint64_t audioFrames_ = 0;   // real audio frames (per channel) pushed
};

}  // namespace dhdemo
