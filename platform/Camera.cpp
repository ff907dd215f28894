#include "platform/Camera.h"

#include <atomic>

#include "platform/headless/HeadlessCamera.h"

namespace platform {
namespace {

std::atomic<std::shared_ptr<Camera>>& current() {
  static std::atomic<std::shared_ptr<Camera>> camera{HeadlessCamera::create()};
  return camera;
}

}  // namespace

std::shared_ptr<Camera> Camera::shared() { return current().load(); }

void Camera::setShared(std::shared_ptr<Camera> camera) {
  current().store(camera ? std::move(camera) : HeadlessCamera::create());
}

}  // namespace platform
