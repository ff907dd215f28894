// The room's frame sink for external capture: a KorvuVideoCaptureDevice hands each captured
// frame here. Frames are BGRA images; the image is valid after the call (it shares its pixels),
// so the sink may keep it.
//
// Any thread (the capture device's frame queue); frames of one device arrive one at a time.
#pragma once

#include "korvu/KorvuMediaTime.h"
#include "platform/Export.h"
#include "platform/Image.h"

namespace korvu {

class DHKIT_EXPORT KorvuVideoCaptureClientDelegate {
 public:
  virtual ~KorvuVideoCaptureClientDelegate() = default;
  virtual void onIncomingCapturedData(const platform::Image& pixelBuffer,
                                      KorvuMediaTime presentationTimeStamp) = 0;
};

}  // namespace korvu
