/*
 * Passes camera frames to the listener as tasks on its serial queue and applies the late-frame
 * policy before posting. deliver() takes a snapshot of listener, queue and policy under the mutex
 * and posts after releasing it, so a new listener does not receive tasks already posted for the
 * old one. The connection is made on first request from what the session's camera supports, then
 * kept until attach() clears it.
 */
#include "platform/CaptureVideoDataOutput.h"

#include <algorithm>

#include "platform/CaptureSession.h"

namespace platform {

std::shared_ptr<CaptureVideoDataOutput> CaptureVideoDataOutput::create() {
  return std::make_shared<CaptureVideoDataOutput>();
}

std::vector<uint32_t> CaptureVideoDataOutput::availableVideoCVPixelFormatTypes() const {
  return {kPixelFormat420YpCbCr8BiPlanarVideoRange, kPixelFormat420YpCbCr8BiPlanarFullRange,
          kPixelFormat32BGRA};
}

uint32_t CaptureVideoDataOutput::videoPixelFormat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pixelFormat_;
}

bool CaptureVideoDataOutput::setVideoPixelFormat(uint32_t format) {
  const auto available = availableVideoCVPixelFormatTypes();
  if (std::find(available.begin(), available.end(), format) == available.end()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  pixelFormat_ = format;
  return true;
}

bool CaptureVideoDataOutput::alwaysDiscardsLateVideoFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return discardLate_;
}

void CaptureVideoDataOutput::setAlwaysDiscardsLateVideoFrames(bool discard) {
  std::lock_guard<std::mutex> lock(mutex_);
  discardLate_ = discard;
}

void CaptureVideoDataOutput::setSampleBufferDelegate(
    std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate,
    std::shared_ptr<SerialQueue> queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}

std::shared_ptr<CaptureVideoDataOutputSampleBufferDelegate>
CaptureVideoDataOutput::sampleBufferDelegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

std::shared_ptr<SerialQueue> CaptureVideoDataOutput::sampleBufferCallbackQueue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_;
}

std::shared_ptr<CaptureConnection> CaptureVideoDataOutput::connectionWithMediaType(
    CaptureMediaType type) const {
  if (type != CaptureMediaType::Video) return nullptr;
  std::shared_ptr<CaptureSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection_) return connection_;
    // The session is asked for its device only after this lock ends, because videoDevice() takes
    // the session's mutex; the two mutexes are never held together here.
    session = session_.lock();
  }
  auto device = session ? session->videoDevice() : nullptr;
  if (!device) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again because another thread may have made the connection while the mutex was free;
  // callers must share one object, or their settings would diverge.
  if (!connection_) {
    connection_ = std::make_shared<CaptureConnection>(device->supportsVideoOrientation(),
                                                      device->supportsVideoMirroring());
  }
  return connection_;
}

void CaptureVideoDataOutput::attach(std::shared_ptr<CaptureSession> session) {
  std::lock_guard<std::mutex> lock(mutex_);
  session_ = session;
  connection_.reset();
}

void CaptureVideoDataOutput::deliver(const std::shared_ptr<const SampleBuffer>& sample,
                                     bool dropped) {
  std::weak_ptr<CaptureVideoDataOutputSampleBufferDelegate> delegate;
  std::shared_ptr<SerialQueue> queue;
  bool discardLate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate = delegate_;
    queue = queue_;
    discardLate = discardLate_;
  }
  if (!queue) return;
  // The task holds its own reference to the counter, so it can still count down after the output
  // is destroyed.
  auto inFlight = inFlight_;
  if (!dropped) {
    // Waiting frames count as well as the one being handled. If frame 1 is pending (count 1),
    // frame 2 is posted as a drop notice and leaves the count at 1; once frame 1 is done the count
    // is 0 and frame 3 goes through.
    if (discardLate && inFlight->load() > 0) {
      dropped = true;
    } else {
      inFlight->fetch_add(1);
    }
  }
  queue->async([delegate = std::move(delegate), sample, dropped, inFlight] {
    if (auto listener = delegate.lock()) {
      if (dropped) {
        listener->captureOutputDidDropSampleBuffer(sample);
      } else {
        listener->captureOutputDidOutputSampleBuffer(sample);
      }
    }
    // Counts down even when the listener has gone; otherwise the count would stay above 0 and,
    // with discarding on, every later frame would be dropped.
    if (!dropped) inFlight->fetch_sub(1);
  });
}

}  // namespace platform
