// An app whose Info declares both capture usage keys ("mic", "camera") and whose user has
// granted microphone and camera, installed as the shared app info. Tests reset it with
// platform::AppInfo::setShared(nullptr).
#pragma once

#include <memory>

#include "platform/AppInfo.h"
#include "platform/headless/HeadlessAppInfo.h"

namespace testsupport {

inline std::shared_ptr<platform::HeadlessAppInfo> installAppWithMediaGranted() {
  auto app = std::make_shared<platform::HeadlessAppInfo>();
  app->setInfoValue(platform::AppInfo::kMicrophoneUsageKey, "mic");
  app->setInfoValue(platform::AppInfo::kCameraUsageKey, "camera");
  app->setAuthorizationStatus(platform::CaptureMediaType::Audio,
                              platform::AuthorizationStatus::Authorized);
  app->setAuthorizationStatus(platform::CaptureMediaType::Video,
                              platform::AuthorizationStatus::Authorized);
  platform::AppInfo::setShared(app);
  return app;
}

}  // namespace testsupport
