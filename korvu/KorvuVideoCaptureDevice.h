// A camera source that the application supplies for external capture (see
// KorvuVideoCaptureFactory). The room starts it with korvu_allocateAndStart(sink) and stops it
// with korvu_stopAndDeAllocate(); the device hands frames to the sink, which it holds weakly.
//
// Threads: the room calls these from its own threads.
#pragma once

#include <cstdint>
#include <memory>

#include "korvu/KorvuVideoCaptureClientDelegate.h"
#include "platform/Export.h"

namespace korvu {

class DHKIT_EXPORT KorvuVideoCaptureDevice {
 public:
  virtual ~KorvuVideoCaptureDevice() = default;
  virtual void korvu_allocateAndStart(std::shared_ptr<KorvuVideoCaptureClientDelegate> client) = 0;
  virtual void korvu_stopAndDeAllocate() = 0;
  // Results are the device's own; the room ignores them.
  virtual int32_t korvu_startCapture() = 0;
  virtual int32_t korvu_stopCapture() = 0;
};

}  // namespace korvu
