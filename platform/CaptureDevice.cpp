/*
 * Gets the device list from the shared Camera backend and builds the description from the virtual
 * identity getters.
 */
#include "platform/CaptureDevice.h"

#include "platform/Camera.h"

namespace platform {

std::vector<std::shared_ptr<CaptureDevice>> CaptureDevice::videoDevices() {
  return Camera::shared()->videoDevices();
}

std::string CaptureDevice::description() const {
  return "<CaptureDevice [" + localizedName() + "][" + uniqueID() + "]>";
}

}  // namespace platform
