// The app's own metadata as the platform holds it: the usage declarations of its information
// dictionary (Info.plist keys such as "NSMicrophoneUsageDescription" and
// "NSCameraUsageDescription"), the bundle version, and the capture authorization of the
// microphone and the camera.
//
// The process has one current AppInfo, installed by the host app (or a test) with setShared();
// until then shared() hands out the platform backend's (headless: a HeadlessAppInfo with
// nothing declared and both media types not determined).
//
// Threads: every operation may be called from any thread. requestAccess() calls its completion
// on the main run loop (platform::RunLoop::main()), never synchronously.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Export.h"

namespace platform {

enum class CaptureMediaType { Audio, Video };

// The capture-device authorization states, numbered as the platform numbers them. A backend
// may report a value outside the four known ones; callers must handle that.
enum class AuthorizationStatus : int32_t {
  NotDetermined = 0,  // the user was never asked
  Restricted = 1,     // e.g. parental controls
  Denied = 2,
  Authorized = 3,
};

class DHKIT_EXPORT AppInfo {
 public:
  // Info.plist keys of the usage declarations.
  static constexpr const char* kMicrophoneUsageKey = "NSMicrophoneUsageDescription";
  static constexpr const char* kCameraUsageKey = "NSCameraUsageDescription";

  virtual ~AppInfo() = default;

  // The value of a key of the app's information dictionary; absent when not declared.
  virtual std::optional<std::string> infoValue(const std::string& key) const = 0;
  // The app's bundle version text (e.g. "1.0.0").
  virtual std::string bundleVersion() const = 0;
  // The current capture authorization of a media type. Never asks the user.
  virtual AuthorizationStatus authorizationStatus(CaptureMediaType type) const = 0;
  // Asks the user for access when the state is not determined, then calls `completion` on the
  // main run loop with whether access is granted. When the state is already determined the
  // completion reports it without asking.
  virtual void requestAccess(CaptureMediaType type,
                             std::function<void(bool granted)> completion) = 0;

  // The process-wide current AppInfo (never null).
  static std::shared_ptr<AppInfo> shared();
  // Installs the process-wide AppInfo; null restores a fresh one of the backend in use.
  static void setShared(std::shared_ptr<AppInfo> info);
};

}  // namespace platform
