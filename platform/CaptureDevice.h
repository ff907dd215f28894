// A video capture device (a camera) as the platform offers it: identity, position, the formats
// it can capture in, the active format and frame durations (changed only while the device is
// locked for configuration), and, for the capture session, a way to start and stop its frames.
//
//   auto devices = CaptureDevice::videoDevices();        // from the installed Camera backend
//   CameraError error;
//   if (device->lockForConfiguration(&error)) {
//     device->setActiveFormat(format);
//     device->setActiveVideoMinFrameDuration(MediaTime::make(1, 30));
//     device->unlockForConfiguration();
//   }
//
// Threads: any thread; implementations guard their state. Owned by std::shared_ptr (the
// backend and whoever uses the device).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CameraTypes.h"
#include "platform/CaptureDeviceFormat.h"
#include "platform/Export.h"
#include "platform/SampleBuffer.h"

namespace platform {

class DHKIT_EXPORT CaptureDevice : public std::enable_shared_from_this<CaptureDevice> {
 public:
  virtual ~CaptureDevice() = default;

  // The video capture devices of the installed Camera backend, in its order.
  static std::vector<std::shared_ptr<CaptureDevice>> videoDevices();

  virtual std::string uniqueID() const = 0;
  virtual std::string localizedName() const = 0;
  virtual CaptureDevicePosition position() const = 0;

  // The formats, in the device's own order.
  virtual std::vector<std::shared_ptr<const CaptureDeviceFormat>> formats() const = 0;
  virtual std::shared_ptr<const CaptureDeviceFormat> activeFormat() const = 0;
  virtual MediaTime activeVideoMinFrameDuration() const = 0;
  virtual MediaTime activeVideoMaxFrameDuration() const = 0;

  // Exclusive configuration access. False, with `error` filled when given, when the device
  // cannot be locked.
  virtual bool lockForConfiguration(CameraError* error) = 0;
  virtual void unlockForConfiguration() = 0;
  virtual bool isLockedForConfiguration() const = 0;

  // The setters need the configuration lock. setActiveFormat() takes one of formats() and
  // resets the frame durations to the format's defaults; the frame durations must be valid and
  // lie within a range of the active format. Each returns false, changing nothing, otherwise.
  virtual bool setActiveFormat(std::shared_ptr<const CaptureDeviceFormat> format) = 0;
  virtual bool setActiveVideoMinFrameDuration(MediaTime duration) = 0;
  virtual bool setActiveVideoMaxFrameDuration(MediaTime duration) = 0;

  // What a connection from this device to an output supports.
  virtual bool supportsVideoOrientation() const = 0;
  virtual bool supportsVideoMirroring() const = 0;

  // --- Used by CaptureSession and CaptureDeviceInput, not by apps.
  // Why an input for this device cannot be made, or absent when it can.
  virtual std::optional<std::string> inputError() const = 0;
  // Receives each frame (dropped = false) or dropped-frame notice (dropped = true) on a thread
  // of the device's own.
  using FrameHandler =
      std::function<void(const std::shared_ptr<const SampleBuffer>& sample, bool dropped)>;
  // Starts delivering frames to `handler`, replacing any earlier handler (a device streams to
  // one session). Returns a token for stopStreaming().
  virtual uint64_t startStreaming(FrameHandler handler) = 0;
  // Stops the stream started with `token`; a stale token changes nothing. Returns once no
  // further frame reaches that handler.
  virtual void stopStreaming(uint64_t token) = 0;

  // "<CaptureDevice [Front Camera][headless.front:1]>"
  std::string description() const;
};

}  // namespace platform
