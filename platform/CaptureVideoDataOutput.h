// A capture session's output of video frames: the pixel format it delivers, its late-frame
// policy, its frame listener with the serial queue the listener is called on, and its
// connection for video once it is part of a session with a camera input.
//
// Late frames: with alwaysDiscardsLateVideoFrames() on (the default) a frame that arrives while
// the listener is still busy with an earlier one is dropped (the listener hears of it through
// captureOutputDidDropSampleBuffer); with it off, frames queue up and all are delivered.
//
// Any thread; the fields are guarded by a mutex. Owned by std::shared_ptr (the session and its
// creator). The listener is held weakly and the queue strongly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/AppInfo.h"
#include "platform/CaptureConnection.h"
#include "platform/CaptureVideoDataOutputSampleBufferDelegate.h"
#include "platform/Export.h"
#include "platform/SerialQueue.h"

namespace platform {

class CaptureSession;

class DHKIT_EXPORT CaptureVideoDataOutput
    : public std::enable_shared_from_this<CaptureVideoDataOutput> {
 public:
  static std::shared_ptr<CaptureVideoDataOutput> create();

  // The pixel formats the output can deliver, in its order of preference.
  std::vector<uint32_t> availableVideoCVPixelFormatTypes() const;
  uint32_t videoPixelFormat() const;
  // False, changing nothing, for a format that is not available.
  bool setVideoPixelFormat(uint32_t format);

  bool alwaysDiscardsLateVideoFrames() const;
  void setAlwaysDiscardsLateVideoFrames(bool discard);

  // Installs the listener and its queue (both null to remove).
  void setSampleBufferDelegate(std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate,
                               std::shared_ptr<SerialQueue> queue);
  std::shared_ptr<CaptureVideoDataOutputSampleBufferDelegate> sampleBufferDelegate() const;
  std::shared_ptr<SerialQueue> sampleBufferCallbackQueue() const;

  // The connection for video: present while the output belongs to a session that has a camera
  // input. Only CaptureMediaType::Video has one.
  std::shared_ptr<CaptureConnection> connectionWithMediaType(CaptureMediaType type) const;

  // --- Used by CaptureSession.
  void attach(std::shared_ptr<CaptureSession> session);
  // Posts a frame or a drop notice to the listener's queue (see the late-frame policy).
  void deliver(const std::shared_ptr<const SampleBuffer>& sample, bool dropped);

 private:
  mutable std::mutex mutex_;
  uint32_t pixelFormat_ = kPixelFormat420YpCbCr8BiPlanarVideoRange;
  bool discardLate_ = true;
  std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate_;
  std::shared_ptr<SerialQueue> queue_;
  std::weak_ptr<CaptureSession> session_;
  mutable std::shared_ptr<CaptureConnection> connection_;
  // Frames posted to the queue and not yet handled; shared with the posted tasks.
  std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace platform
