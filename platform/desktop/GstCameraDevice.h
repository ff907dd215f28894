// A camera of the desktop backend: a GStreamer video source (v4l2src or pipewiresrc, as the
// device monitor hands it out) with the formats it offers, behind the platform's capture device.
// While a session streams from it, a pipeline of its own runs
//
//   <source> ! capsfilter (the active format's size, raw or JPEG, at most 1 / the active
//   minimum frame duration per second) ! [jpegdec !] videoconvert ! BGRA ! appsink
//
// and each frame reaches the session's handler on the pipeline's streaming thread as a BGRA
// pixel buffer, stamped with the pipeline's running time. The rate is capped where the frames
// are made: the camera is asked for no more than the rate, nothing is dropped in software.
//
// The source is given as a gst-launch description ("videotestsrc is-live=true"), which is how a
// test points a device at a source of its choice; DesktopCamera makes the devices the monitor
// lists. Making an input opens the source once (to READY), so a camera that is busy or gone
// fails there with GStreamer's reason. Failures while streaming are written to standard error
// ("desktop camera <name>: ...") and end the frames.
//
// Threads: any thread; state is guarded by a mutex. stopStreaming() must not be called from the
// frame handler (it waits for the streaming thread). Ownership: std::shared_ptr (the Camera
// backend and the sessions using it).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/CaptureDevice.h"

namespace platform::desktop {

class GstCameraDevice : public CaptureDevice {
 public:
  using Formats = std::vector<std::shared_ptr<const CaptureDeviceFormat>>;
  // Makes a new source element (a GstElement*, floating); null when it cannot be made.
  using SourceMaker = std::function<void*()>;

  // Media subtype of formats whose frames come JPEG-compressed ('jpeg').
  static constexpr uint32_t kMediaSubTypeJpeg = 0x6a706567;

  // A device whose source is the gst-launch description `launch`.
  static std::shared_ptr<GstCameraDevice> fromLaunch(std::string uniqueID, std::string name,
                                                     CaptureDevicePosition position,
                                                     Formats formats, std::string launch);
  // The formats of GStreamer caps text ("video/x-raw,width=640,height=480,framerate=30/1;
  // image/jpeg,..."): one per size and kind (raw or JPEG), first appearance first, with the
  // frame-rate ranges of every structure of that size and kind. Caps of other types are left out.
  static Formats formatsFromCaps(const std::string& caps);

  GstCameraDevice(std::string uniqueID, std::string name, CaptureDevicePosition position,
                  Formats formats, SourceMaker makeSource);
  ~GstCameraDevice() override;

  // --- CaptureDevice
  std::string uniqueID() const override { return uniqueID_; }
  std::string localizedName() const override { return name_; }
  CaptureDevicePosition position() const override { return position_; }
  Formats formats() const override { return formats_; }
  std::shared_ptr<const CaptureDeviceFormat> activeFormat() const override;
  MediaTime activeVideoMinFrameDuration() const override;
  MediaTime activeVideoMaxFrameDuration() const override;
  bool lockForConfiguration(CameraError* error) override;
  void unlockForConfiguration() override;
  bool isLockedForConfiguration() const override;
  bool setActiveFormat(std::shared_ptr<const CaptureDeviceFormat> format) override;
  bool setActiveVideoMinFrameDuration(MediaTime duration) override;
  bool setActiveVideoMaxFrameDuration(MediaTime duration) override;
  bool supportsVideoOrientation() const override { return false; }
  bool supportsVideoMirroring() const override { return false; }
  std::optional<std::string> inputError() const override;
  uint64_t startStreaming(FrameHandler handler) override;
  void stopStreaming(uint64_t token) override;

  bool isStreaming() const;
  // The caps the pipeline asks the source for, for the active format and rate ("" with none).
  std::string sourceCaps() const;

 private:
  struct Stream;
  std::string sourceCapsLocked() const;

  const std::string uniqueID_;
  const std::string name_;
  const CaptureDevicePosition position_;
  const Formats formats_;
  const SourceMaker makeSource_;

  mutable std::mutex mutex_;
  std::shared_ptr<const CaptureDeviceFormat> activeFormat_;
  MediaTime minFrameDuration_;
  MediaTime maxFrameDuration_;
  bool locked_ = false;
  uint64_t token_ = 0;
  // The running pipeline (null when not streaming). Started and stopped under streamMutex_.
  std::shared_ptr<Stream> stream_;
  std::mutex streamMutex_;
};

}  // namespace platform::desktop
