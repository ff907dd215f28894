// The camera platform: the backend that lists the video capture devices and decides what a
// session may take, installed process-wide, and (through this header) every camera type:
// devices and formats, device inputs, sessions, video data outputs and their connections,
// sample and pixel buffers, and the preview layer. Authorization comes from AppInfo.
//
// The process has one current backend, installed by the host app (or a test) with setShared();
// until then shared() hands out the platform backend's (headless: a HeadlessCamera with a
// synthetic front camera).
//
// Any thread.
#pragma once

#include <memory>
#include <vector>

#include "platform/CameraTypes.h"
#include "platform/CaptureConnection.h"
#include "platform/CaptureDevice.h"
#include "platform/CaptureDeviceFormat.h"
#include "platform/CaptureDeviceInput.h"
#include "platform/CaptureSession.h"
#include "platform/CaptureVideoDataOutput.h"
#include "platform/CaptureVideoPreviewLayer.h"
#include "platform/Export.h"
#include "platform/PixelBuffer.h"
#include "platform/SampleBuffer.h"

namespace platform {

class DHKIT_EXPORT Camera {
 public:
  virtual ~Camera() = default;

  // The video capture devices, in the backend's order.
  virtual std::vector<std::shared_ptr<CaptureDevice>> videoDevices() const = 0;
  // Whether a session may take this input or output (beyond the session's own rules).
  virtual bool acceptsInput(const CaptureDeviceInput& input) const = 0;
  virtual bool acceptsOutput(const CaptureVideoDataOutput& output) const = 0;

  // The process-wide current backend (never null).
  static std::shared_ptr<Camera> shared();
  // Installs the process-wide backend; null restores a fresh one of the backend in use.
  static void setShared(std::shared_ptr<Camera> camera);
};

}  // namespace platform
