// A capture session's input from one capture device. Creation fails, with a description, when
// there is no device, the app may not use the camera (authorization denied or restricted, as
// AppInfo reports it) or the device cannot be opened.
//
// Immutable; any thread. Owned by std::shared_ptr (the session and its creator).
#pragma once

#include <memory>
#include <string>

#include "platform/CameraTypes.h"
#include "platform/CaptureDevice.h"
#include "platform/Export.h"

namespace platform {

class DHKIT_EXPORT CaptureDeviceInput {
 public:
  // Null on failure, with `error` filled when given.
  static std::shared_ptr<CaptureDeviceInput> deviceInputWithDevice(
      std::shared_ptr<CaptureDevice> device, CameraError* error);

  const std::shared_ptr<CaptureDevice>& device() const { return device_; }
  std::string description() const;

  explicit CaptureDeviceInput(std::shared_ptr<CaptureDevice> device) : device_(std::move(device)) {}

 private:
  std::shared_ptr<CaptureDevice> device_;
};

}  // namespace platform
