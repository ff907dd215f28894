// What dh-demo shows of the digital human's media: timeline lines for the first remote frame
// (with the time since the view was attached), the video size and every change of it, speaking
// started and ended (from the level of the decoded audio, SpeechDetector), and media statistics
// once a second (frames per second received, audio level, received bitrate). With --snapshot it
// writes the last remote frame as PNG when the session ends; with --record it writes what it
// received to a WebM file (DemoRecorder). Without those flags it writes nothing.
//
//   auto media = std::make_shared<DemoMedia>(timeline, snapshotPath, recordPath);
//   media->install();                 // the audio tap; after the platform backend is chosen
//   media->useIn(roomOptions);        // rooms' engines whose counters it reads
//   media->start([&] { return currentRemoteVideoView(); });   // when the view is attached
//   ...
//   media->finish();                  // snapshot and recording
//   media->uninstall();
//
// Threads: everything but the audio listener on the main thread (the polling and statistics
// timers run on the main loop). The audio listener runs on the media engine's audio thread; it
// shares only the audio figures, under a lock, and the recorder (locked itself).
// Ownership: shared (the timers and the tap hold it weakly); owns the recorder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apps/dh-demo/DemoRecorder.h"
#include "apps/dh-demo/DemoTimeline.h"
#include "apps/dh-demo/SpeechDetector.h"
#include "korvu/RTCRemoteVideoView.h"
#include "korvu/net/GstMediaEngine.h"
#include "korvu/net/NetRoom.h"
#include "platform/AudioOutput.h"
#include "platform/Image.h"
#include "platform/RunLoop.h"

namespace dhdemo {

class DemoMedia : public std::enable_shared_from_this<DemoMedia> {
 public:
  // How often the remote view is looked at for a new frame (the video runs at up to 30 fps).
  static constexpr auto kPollInterval = std::chrono::milliseconds(10);
  static constexpr auto kStatsInterval = std::chrono::seconds(1);

  using RemoteViewSource = std::function<std::shared_ptr<korvu::RTCRemoteVideoView>()>;

  DemoMedia(DemoTimeline& timeline, std::string snapshotPath, std::string recordPath);
  ~DemoMedia();

  void install();
  void uninstall();
  // Rooms made with these options use engines whose received bytes this object reads.
  void useIn(korvu::net::NetRoomOptions& options);
  void start(RemoteViewSource remoteView);
  void finish();

 private:
  void poll();
  void stats();
  void onAudio(std::span<const int16_t> heard, const platform::AudioOutputFormat& format);
  uint64_t receivedBytes();
  void writeSnapshot();
  void finishRecording();
  std::chrono::nanoseconds sinceStart() const;

  DemoTimeline& timeline_;
  const std::string snapshotPath_;
  const std::string recordPath_;
  std::shared_ptr<DemoRecorder> recorder_;  // set before start(), then only read

  // Main thread.
  RemoteViewSource remoteView_;
  std::shared_ptr<platform::Timer> pollTimer_;
  std::shared_ptr<platform::Timer> statsTimer_;
  // When start() ran (steady clock, nanoseconds); the audio thread reads it too. 0: not yet.
  std::atomic<int64_t> startNs_{0};
  bool finished_ = false;
  std::weak_ptr<korvu::RTCRemoteVideoView> view_;
  uint64_t viewFrames_ = 0;   // the view's frame count when last looked at
  uint64_t frames_ = 0;       // frames seen over every view
  uint64_t statsFrames_ = 0;  // frames_ at the last statistics line
  std::optional<platform::Image> lastFrame_;
  std::optional<platform::Size> size_;
  std::chrono::steady_clock::time_point statsAt_;
  uint64_t statsBytes_ = 0;
  std::weak_ptr<korvu::net::GstMediaEngine> statsEngine_;

  // The engines the rooms made, newest last (any thread: rooms make them on their own).
  std::mutex enginesMutex_;
  std::weak_ptr<korvu::net::GstMediaEngine> engine_;

  // Audio figures (audio thread, read by the statistics on the main thread).
  std::mutex audioMutex_;
  SpeechDetector speech_;
  std::vector<int16_t> block_;  // the part of a 20 ms block heard so far
  double squares_ = 0;          // since the last statistics line
  uint64_t samples_ = 0;
};

}  // namespace dhdemo
