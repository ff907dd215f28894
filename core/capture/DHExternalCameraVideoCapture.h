// The camera source handed to the RTC library for external capture. It runs one camera session
// on the front camera (or the first camera when there is none), picks the format closest to
// 640 x 480, caps the camera's rate at `fps`, and hands every frame to the RTC library's frame
// sink (stamped frameCount / fps seconds, counting on across restarts) and to the local
// observer. Capture runs only while `enable` is true.
//
//   auto capture = DHExternalCameraVideoCapture::initWithFps(30, rtcView);
//   room->...;                       // the RTC library calls korvu_allocateAndStart(sink)
//   capture->setEnable(true);        // builds and starts the session
//   capture->setEnable(false);       // stops and drops it
//
// Threads: setEnable() comes from the main thread, the KorvuVideoCaptureDevice operations from
// the RTC library's threads; start and stop are serialised by a lock of this object. Frames
// and dropped-frame notices arrive on frameQueue(), a serial queue. Flags and the frame count
// are atomics; the object references are guarded by a mutex and read as copies.
//
// Ownership: owned by std::shared_ptr (the RTC view). Holds its session, output, connection
// and devices strongly; the frame sink and the observer weakly. Releasing it releases the
// session (which stops the camera) without calling the observer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/capture/DHLocalVideoObserverDelegate.h"
#include "korvu/KorvuVideoCaptureClientDelegate.h"
#include "korvu/KorvuVideoCaptureDevice.h"
#include "platform/Camera.h"
#include "platform/Export.h"
#include "platform/SerialQueue.h"

namespace tavelin {

class DHKIT_EXPORT DHExternalCameraVideoCapture
    : public korvu::KorvuVideoCaptureDevice,
      public platform::CaptureVideoDataOutputSampleBufferDelegate,
      public std::enable_shared_from_this<DHExternalCameraVideoCapture> {
 public:
  // Stores `fps` and the observer; opens nothing.
  static std::shared_ptr<DHExternalCameraVideoCapture> initWithFps(
      int32_t fps, std::shared_ptr<DHLocalVideoObserverDelegate> delegate);
  DHExternalCameraVideoCapture(int32_t fps, std::weak_ptr<DHLocalVideoObserverDelegate> delegate);
  ~DHExternalCameraVideoCapture() override;

  // Stores the flag, then starts capture (true) or stops it (false).
  bool enable() const { return enable_.load(); }
  void setEnable(bool enable);

  // --- KorvuVideoCaptureDevice (RTC library threads).
  // Starts capture when enabled, then keeps `client` (weakly) as the frame sink.
  void korvu_allocateAndStart(
      std::shared_ptr<korvu::KorvuVideoCaptureClientDelegate> client) override;
  void korvu_stopAndDeAllocate() override;
  // Do nothing; return -1.
  int32_t korvu_startCapture() override;
  int32_t korvu_stopCapture() override;

  // Builds and starts the session when enabled; otherwise does nothing.
  void allocatAndStart();

  // The camera: looked up on first use (front when usingFrontCamera(), else back) and kept.
  std::shared_ptr<platform::CaptureDevice> avCaptureDevice();
  void setAvCaptureDevice(std::shared_ptr<platform::CaptureDevice> device);
  // The first video device at `position`, else the first video device, else null.
  static std::shared_ptr<platform::CaptureDevice> findDeviceWithPosition(
      platform::CaptureDevicePosition position);

  // The serial queue frames arrive on (created on first use).
  std::shared_ptr<platform::SerialQueue> frameQueue();

  // Steps of the start, on the current session and device.
  bool setupCaptureSession();
  void setupVideoDataInput();
  void setupVideoDataOutput();
  // The format of the current device closest to width x height (first of equals); null when
  // there is no device or it lists no formats.
  std::shared_ptr<const platform::CaptureDeviceFormat> selectFormatForDevice() const;

  // --- Frame listener (frame queue).
  void captureOutputDidOutputSampleBuffer(
      const std::shared_ptr<const platform::SampleBuffer>& sampleBuffer) override;
  void captureOutputDidDropSampleBuffer(
      const std::shared_ptr<const platform::SampleBuffer>& sampleBuffer) override;

  // --- Properties.
  int32_t fps() const { return fps_; }
  int32_t width() const { return width_.load(); }
  void setWidth(int32_t width) { width_.store(width); }
  int32_t height() const { return height_.load(); }
  void setHeight(int32_t height) { height_.store(height); }
  uint64_t frameCount() const { return frameCount_.load(); }
  bool usingFrontCamera() const { return usingFrontCamera_.load(); }
  std::shared_ptr<platform::CaptureDevice> currentDevice() const;
  std::shared_ptr<platform::CaptureSession> captureSession() const;
  void setCaptureSession(std::shared_ptr<platform::CaptureSession> session);
  std::shared_ptr<platform::CaptureConnection> videoConnection() const;
  void setVideoConnection(std::shared_ptr<platform::CaptureConnection> connection);
  int64_t videoOrientation() const { return videoOrientation_.load(); }
  void setVideoOrientation(int64_t orientation) { videoOrientation_.store(orientation); }
  std::shared_ptr<platform::CaptureVideoDataOutput> videoDataOutput() const;
  void setVideoDataOutput(std::shared_ptr<platform::CaptureVideoDataOutput> output);
  std::shared_ptr<korvu::KorvuVideoCaptureClientDelegate> rtcVideoDelegate() const;
  std::shared_ptr<DHLocalVideoObserverDelegate> delegate() const { return delegate_.lock(); }

 private:
  void startLocked();
  void stopLocked();

  const int32_t fps_;
  const std::weak_ptr<DHLocalVideoObserverDelegate> delegate_;
  std::atomic<int32_t> width_{640};
  std::atomic<int32_t> height_{480};
  std::atomic<uint64_t> frameCount_{0};
  std::atomic<bool> usingFrontCamera_{false};
  std::atomic<bool> enable_{false};
  std::atomic<int64_t> videoOrientation_{0};

  // Serialises start and stop (recursive: the observer may call back in from its callback).
  std::recursive_mutex lifecycleMutex_;
  // Guards the references below; never held while calling out.
  mutable std::mutex mutex_;
  std::shared_ptr<platform::CaptureDevice> currentDevice_;
  std::shared_ptr<platform::CaptureDevice> avCaptureDevice_;
  std::shared_ptr<platform::CaptureSession> captureSession_;
  std::shared_ptr<platform::CaptureConnection> videoConnection_;
  std::shared_ptr<platform::CaptureVideoDataOutput> videoDataOutput_;
  std::weak_ptr<korvu::KorvuVideoCaptureClientDelegate> rtcVideoDelegate_;
  std::once_flag frameQueueOnce_;
  std::shared_ptr<platform::SerialQueue> frameQueue_;
};

}  // namespace tavelin
