// The camera backend of the desktop: the cameras GStreamer's device monitor lists as video
// sources (v4l2 or PipeWire), each a GstCameraDevice with the raw and JPEG formats its caps
// offer. The list is taken once, on first use, and again at refresh(). Where there is no camera,
// one line on standard error says so and the list is empty: the capture session then finds no
// device and fails with its usual input error. Sessions accept every input and output.
//
//   auto camera = DesktopCamera::create();                  // what the desktop backend installs
//   auto test = DesktopCamera::withDevices({GstCameraDevice::fromLaunch(
//       "test", "Test Camera", CaptureDevicePosition::Front,
//       GstCameraDevice::formatsFromCaps("video/x-raw,width=640,height=480,framerate=30/1"),
//       "videotestsrc is-live=true")});                     // a source of the test's choice
//
// Any thread; the list is guarded by a mutex. Owned by std::shared_ptr.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Camera.h"
#include "platform/desktop/GstCameraDevice.h"

namespace platform::desktop {

class DesktopCamera : public Camera {
 public:
  static std::shared_ptr<DesktopCamera> create();
  // A backend with a fixed list (no monitor).
  static std::shared_ptr<DesktopCamera> withDevices(
      std::vector<std::shared_ptr<GstCameraDevice>> devices);

  // The cameras the device monitor lists now, in its order.
  static std::vector<std::shared_ptr<GstCameraDevice>> monitorDevices();

  std::vector<std::shared_ptr<CaptureDevice>> videoDevices() const override;
  bool acceptsInput(const CaptureDeviceInput&) const override { return true; }
  bool acceptsOutput(const CaptureVideoDataOutput&) const override { return true; }

  // Lists the monitor's cameras again (a backend with a fixed list keeps it).
  void refresh();

 private:
  mutable std::mutex mutex_;
  bool fixed_ = false;
  mutable std::optional<std::vector<std::shared_ptr<GstCameraDevice>>> devices_;
};

}  // namespace platform::desktop
