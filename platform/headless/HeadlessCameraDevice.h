// A synthetic camera for hosts without one: a position, a table of formats (settable), and
// BGRA frames of a known moving pattern (see patternPixel()) at the active format's size.
//
// Frames while a session streams from it:
// - Pacing::RealTime (the default): a thread of the device's own delivers frames at the
//   configured rate (1 / active minimum frame duration, else the active format's highest
//   rate), timed by the real steady clock.
// - Pacing::Manual: nothing is delivered by itself; deliverFrames(n) delivers n frames at once
//   on the calling thread, so a test steps frames without waiting for time.
// Either way the frames go to the session, which posts them to its outputs' queues.
//
// Switches for tests: formats, a lock that fails with a detail map, an input that cannot be
// made, connections without orientation or mirroring support, and hand-made sample buffers
// (malformed ones included) or dropped-frame notices pushed into the stream.
//
// Any thread; state is guarded by a mutex. Owned by std::shared_ptr (a HeadlessCamera).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/CaptureDevice.h"

namespace platform {

class HeadlessCameraDevice : public CaptureDevice {
 public:
  enum class Pacing { RealTime, Manual };
  using Formats = std::vector<std::shared_ptr<const CaptureDeviceFormat>>;

  static std::shared_ptr<HeadlessCameraDevice> create(std::string uniqueID, std::string name,
                                                      CaptureDevicePosition position,
                                                      Formats formats = defaultFormats());
  HeadlessCameraDevice(std::string uniqueID, std::string name, CaptureDevicePosition position,
                       Formats formats);
  ~HeadlessCameraDevice() override;

  // 640x480, 1280x720 and 1920x1080, each at 1 to 30 frames per second.
  static Formats defaultFormats();
  // Bytes (blue, green, red, alpha) of pixel (x, y) of the stream's frame number `frame`.
  static std::array<uint8_t, 4> patternPixel(uint64_t frame, int x, int y);
  // Frame number `frame` of the pattern at `width` x `height` (stride width * 4).
  static std::shared_ptr<const PixelBuffer> makePatternFrame(uint64_t frame, int32_t width,
                                                             int32_t height);

  // --- CaptureDevice
  std::string uniqueID() const override { return uniqueID_; }
  std::string localizedName() const override { return name_; }
  CaptureDevicePosition position() const override { return position_; }
  Formats formats() const override;
  std::shared_ptr<const CaptureDeviceFormat> activeFormat() const override;
  MediaTime activeVideoMinFrameDuration() const override;
  MediaTime activeVideoMaxFrameDuration() const override;
  bool lockForConfiguration(CameraError* error) override;
  void unlockForConfiguration() override;
  bool isLockedForConfiguration() const override;
  bool setActiveFormat(std::shared_ptr<const CaptureDeviceFormat> format) override;
  bool setActiveVideoMinFrameDuration(MediaTime duration) override;
  bool setActiveVideoMaxFrameDuration(MediaTime duration) override;
  bool supportsVideoOrientation() const override;
  bool supportsVideoMirroring() const override;
  std::optional<std::string> inputError() const override;
  uint64_t startStreaming(FrameHandler handler) override;
  void stopStreaming(uint64_t token) override;

  // --- Test switches.
  // Replaces the format table; the active format becomes the first (or none).
  void setFormats(Formats formats);
  // With an error, lockForConfiguration() fails with it.
  void setLockError(std::optional<CameraError> error);
  // With a reason, making an input for the device fails with it.
  void setInputError(std::optional<std::string> reason);
  void setConnectionSupport(bool orientation, bool mirroring);
  void setPacing(Pacing pacing);
  Pacing pacing() const;

  // --- Frames.
  bool isStreaming() const;
  // The rate frames are paced at (frames per second).
  double frameRate() const;
  // Delivers `count` pattern frames now. Returns how many were delivered (0 when not streaming).
  size_t deliverFrames(size_t count);
  // Pushes a hand-made sample into the stream as a frame. False when not streaming.
  bool deliverSampleBuffer(std::shared_ptr<const SampleBuffer> sample);
  // Reports a dropped frame. False when not streaming.
  bool dropFrame();
  // Pattern frames made so far (the next frame's number).
  uint64_t framesGenerated() const;

 private:
  double frameRateLocked() const;
  // The next pattern frame (made outside the lock), or null when not streaming.
  std::shared_ptr<const SampleBuffer> makeNextFrame();
  bool emit(const std::shared_ptr<const SampleBuffer>& sample, bool dropped);
  void startPacerLocked();
  void stopPacer(std::unique_lock<std::mutex>& lock);
  void pace(uint64_t generation);

  const std::string uniqueID_;
  const std::string name_;
  const CaptureDevicePosition position_;

  mutable std::mutex mutex_;
  Formats formats_;
  std::shared_ptr<const CaptureDeviceFormat> activeFormat_;
  MediaTime minFrameDuration_;
  MediaTime maxFrameDuration_;
  bool locked_ = false;
  std::optional<CameraError> lockError_;
  std::optional<std::string> inputError_;
  bool orientationSupported_ = true;
  bool mirroringSupported_ = true;
  Pacing pacing_ = Pacing::RealTime;
  FrameHandler handler_;
  uint64_t token_ = 0;
  uint64_t frameNumber_ = 0;
  std::chrono::steady_clock::time_point streamStart_;

  // Held while a frame is handed to the handler, so that stopStreaming() can wait for it.
  std::mutex emitMutex_;
  std::thread pacer_;
  // A pacer runs while its generation is current; stopPacer() moves the generation on.
  uint64_t pacerGeneration_ = 0;
  std::condition_variable pacerWake_;
};

}  // namespace platform
