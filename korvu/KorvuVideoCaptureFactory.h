// Makes capture devices for external capture. Installed on a room with
// KorvuRtcRoomApi::setVideoCaptureFactory() (held weakly); the room asks for a device when it
// starts publishing video and gives it back with korvu_destroy() when it stops.
//
// Threads: called on the room's own threads.
#pragma once

#include <memory>
#include <string>

#include "korvu/KorvuVideoCaptureDevice.h"
#include "platform/Export.h"

namespace korvu {

class DHKIT_EXPORT KorvuVideoCaptureFactory {
 public:
  virtual ~KorvuVideoCaptureFactory() = default;
  // `arg` describes the capturer the room wants (for log lines).
  virtual std::shared_ptr<KorvuVideoCaptureDevice> korvu_create(const std::string& arg) = 0;
  virtual void korvu_destroy(std::shared_ptr<KorvuVideoCaptureDevice> device) = 0;
};

}  // namespace korvu
