/*
 * Keeps a mutex-guarded table of synthetic cameras and two switches that answer whether inputs and
 * outputs are accepted. Lookups read the table under the lock. Operations that act on the devices
 * take a copy through devices() first and then call each device with the table unlocked.
 */
#include "platform/headless/HeadlessCamera.h"

namespace platform {

std::shared_ptr<HeadlessCamera> HeadlessCamera::create() {
  auto camera = std::make_shared<HeadlessCamera>();
  camera->setDevices({makeFrontCamera()});
  return camera;
}

std::shared_ptr<HeadlessCameraDevice> HeadlessCamera::makeFrontCamera(
    HeadlessCameraDevice::Formats formats) {
  return HeadlessCameraDevice::create("headless.front", "Front Camera",
                                      CaptureDevicePosition::Front, std::move(formats));
}

std::shared_ptr<HeadlessCameraDevice> HeadlessCamera::makeBackCamera(
    HeadlessCameraDevice::Formats formats) {
  return HeadlessCameraDevice::create("headless.back", "Back Camera", CaptureDevicePosition::Back,
                                      std::move(formats));
}

std::vector<std::shared_ptr<CaptureDevice>> HeadlessCamera::videoDevices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {devices_.begin(), devices_.end()};
}

bool HeadlessCamera::acceptsInput(const CaptureDeviceInput&) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !refusesInputs_;
}

bool HeadlessCamera::acceptsOutput(const CaptureVideoDataOutput&) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !refusesOutputs_;
}

void HeadlessCamera::setDevices(std::vector<std::shared_ptr<HeadlessCameraDevice>> devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the table without stopping the old devices. One that is still referenced elsewhere
  // lives on, but setPacing() and deliverFrames() here no longer reach it.
  devices_ = std::move(devices);
}

std::vector<std::shared_ptr<HeadlessCameraDevice>> HeadlessCamera::devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

std::shared_ptr<HeadlessCameraDevice> HeadlessCamera::device(CaptureDevicePosition position) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& device : devices_) {
    // Table order decides between two devices at the same position: the earlier one wins.
    if (device->position() == position) return device;
  }
  return nullptr;
}

void HeadlessCamera::setPacing(HeadlessCameraDevice::Pacing pacing) {
  // Works on a copy because a switch to manual pacing can wait for a device's thread, and the
  // table lock must not be held that long.
  for (const auto& device : devices()) device->setPacing(pacing);
}

size_t HeadlessCamera::deliverFrames(size_t count) {
  size_t delivered = 0;
  for (const auto& device : devices()) {
    // Sums over devices, so deliverFrames(3) with two streaming cameras returns up to 6.
    if (device->isStreaming()) delivered += device->deliverFrames(count);
  }
  return delivered;
}

void HeadlessCamera::setRefusesInputs(bool refuses) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusesInputs_ = refuses;
}

void HeadlessCamera::setRefusesOutputs(bool refuses) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusesOutputs_ = refuses;
}

}  // namespace platform
