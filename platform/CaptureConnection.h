// The connection from a session's camera input to a video data output: the orientation and
// mirroring of the frames it carries, where the device supports them.
//
// Any thread (atomics). Owned by the output (std::shared_ptr).
#pragma once

#include <atomic>

#include "platform/CameraTypes.h"
#include "platform/Export.h"

namespace platform {

class DHKIT_EXPORT CaptureConnection {
 public:
  CaptureConnection(bool orientationSupported, bool mirroringSupported)
      : orientationSupported_(orientationSupported), mirroringSupported_(mirroringSupported) {}

  bool isVideoOrientationSupported() const { return orientationSupported_; }
  bool isVideoMirroringSupported() const { return mirroringSupported_; }
  CaptureVideoOrientation videoOrientation() const { return orientation_.load(); }
  // Ignored where not supported.
  void setVideoOrientation(CaptureVideoOrientation orientation);
  bool isVideoMirrored() const { return mirrored_.load(); }
  void setVideoMirrored(bool mirrored);

 private:
  const bool orientationSupported_;
  const bool mirroringSupported_;
  std::atomic<CaptureVideoOrientation> orientation_{CaptureVideoOrientation::LandscapeRight};
  std::atomic<bool> mirrored_{false};
};

}  // namespace platform
