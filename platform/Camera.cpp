/*
 * Holds the process-wide camera in an atomic pointer, filled from the backend on first use without
 * a lock.
 */
#include "platform/Camera.h"

#include <atomic>

#include "platform/Backend.h"

namespace platform {
namespace {

std::atomic<std::shared_ptr<Camera>>& currentCamera() {
  static std::atomic<std::shared_ptr<Camera>> camera;
  return camera;
}

}  // namespace

std::shared_ptr<Camera> Camera::shared() {
  if (auto camera = currentCamera().load()) return camera;
  auto made = Backend::factories().camera();
  std::shared_ptr<Camera> expected;
  // When another caller stored first, the exchange fails and loads that camera into `expected`;
  // `made` is dropped.
  if (currentCamera().compare_exchange_strong(expected, made)) return made;
  return expected;
}

void Camera::setShared(std::shared_ptr<Camera> camera) {
  currentCamera().store(camera ? std::move(camera) : Backend::factories().camera());
}

}  // namespace platform
