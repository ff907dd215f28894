// The headless camera backend: a table of synthetic cameras (HeadlessCameraDevice), by default
// one front camera with 640x480, 1280x720 and 1920x1080, and switches that make sessions refuse
// inputs or outputs. Tests install one with Camera::setShared() and set its table:
//
//   auto camera = HeadlessCamera::create();
//   camera->setDevices({HeadlessCamera::makeBackCamera()});    // no front camera
//   camera->frontCamera()->setPacing(HeadlessCameraDevice::Pacing::Manual);
//   platform::Camera::setShared(camera);
//   ...
//   camera->deliverFrames(3);                                   // on every streaming camera
//
// Any thread; the table is guarded by a mutex. Owned by std::shared_ptr.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/Camera.h"
#include "platform/headless/HeadlessCameraDevice.h"

namespace platform {

class HeadlessCamera : public Camera {
 public:
  // With one front camera ("Front Camera", "headless.front") with the default formats.
  static std::shared_ptr<HeadlessCamera> create();
  static std::shared_ptr<HeadlessCameraDevice> makeFrontCamera(
      HeadlessCameraDevice::Formats formats = HeadlessCameraDevice::defaultFormats());
  static std::shared_ptr<HeadlessCameraDevice> makeBackCamera(
      HeadlessCameraDevice::Formats formats = HeadlessCameraDevice::defaultFormats());

  std::vector<std::shared_ptr<CaptureDevice>> videoDevices() const override;
  bool acceptsInput(const CaptureDeviceInput& input) const override;
  bool acceptsOutput(const CaptureVideoDataOutput& output) const override;

  void setDevices(std::vector<std::shared_ptr<HeadlessCameraDevice>> devices);
  std::vector<std::shared_ptr<HeadlessCameraDevice>> devices() const;
  // The first device at `position`, or null.
  std::shared_ptr<HeadlessCameraDevice> device(CaptureDevicePosition position) const;
  std::shared_ptr<HeadlessCameraDevice> frontCamera() const {
    return device(CaptureDevicePosition::Front);
  }
  // Sets the pacing of every device in the table.
  void setPacing(HeadlessCameraDevice::Pacing pacing);
  // Delivers `count` pattern frames on every streaming device; returns the frames delivered.
  size_t deliverFrames(size_t count);

  void setRefusesInputs(bool refuses);
  void setRefusesOutputs(bool refuses);

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<HeadlessCameraDevice>> devices_;
  bool refusesInputs_ = false;
  bool refusesOutputs_ = false;
};

}  // namespace platform
