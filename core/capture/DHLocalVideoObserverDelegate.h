// The local observer of the external camera (the RTC view): hears when the camera session has
// been built, so it can attach a preview, and receives every camera frame.
//
// Threads: onCaptureSessionSetup() runs on the thread that started capture;
// onLocalVideoArrival() on the capture's frame queue, one frame at a time, in capture order.
// Held weakly by DHExternalCameraVideoCapture.
#pragma once

#include <memory>

#include "platform/Camera.h"
#include "platform/Export.h"

namespace tavelin {

class DHKIT_EXPORT DHLocalVideoObserverDelegate {
 public:
  virtual ~DHLocalVideoObserverDelegate() = default;
  // One camera frame, a 32-bit BGRA pixel buffer, valid for the duration of the call.
  virtual void onLocalVideoArrival(const platform::PixelBuffer& pixelBuffer) = 0;
  // The camera session has its input and output and is not running yet.
  virtual void onCaptureSessionSetup(const std::shared_ptr<platform::CaptureSession>& session) = 0;
};

}  // namespace tavelin
