/*
 * Creates a session input only after the device, the camera authorization and the device's own
 * check have all passed, in that order; the first failure decides the error text.
 */
#include "platform/CaptureDeviceInput.h"

#include "platform/AppInfo.h"

namespace platform {

std::shared_ptr<CaptureDeviceInput> CaptureDeviceInput::deviceInputWithDevice(
    std::shared_ptr<CaptureDevice> device, CameraError* error) {
  auto fail = [error](std::string description) -> std::shared_ptr<CaptureDeviceInput> {
    if (error) {
      error->description = description;
      // The text is copied into the description first, because this line moves it away.
      error->userInfo = {{"NSLocalizedDescription", std::move(description)}};
    }
    return nullptr;
  };
  if (!device) return fail("No capture device.");
  const auto status = AppInfo::shared()->authorizationStatus(CaptureMediaType::Video);
  // Only these two statuses stop creation; any other goes on to the device's check.
  if (status == AuthorizationStatus::Denied || status == AuthorizationStatus::Restricted) {
    return fail("The app is not authorized to use " + device->localizedName() + ".");
  }
  if (auto reason = device->inputError()) return fail(*reason);
  return std::make_shared<CaptureDeviceInput>(std::move(device));
}

std::string CaptureDeviceInput::description() const {
  return "<CaptureDeviceInput " + (device_ ? device_->description() : std::string("(null)")) + ">";
}

}  // namespace platform
