// The app metadata of the desktop backend. A desktop has no per-app capture permission, so the
// authorization of a media type follows whether its device is there: the microphone is
// Authorized while a PulseAudio server with a source can be reached, the camera while the
// camera backend lists a camera; otherwise each is Restricted (the app cannot have it), which
// the kit reports as its usual permission error. The first time a device is missing, one line
// on standard error says why. requestAccess() looks again and reports what it finds. Usage
// declarations and the bundle version are the host app's to set, as on the headless backend.
//
// Any thread. The microphone's answer is kept until the next requestAccess(); the camera's is
// the camera backend's (see DesktopCamera::refresh()).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/headless/HeadlessAppInfo.h"

namespace platform::desktop {

class DesktopAppInfo : public HeadlessAppInfo {
 public:
  AuthorizationStatus authorizationStatus(CaptureMediaType type) const override;
  void requestAccess(CaptureMediaType type, std::function<void(bool granted)> completion) override;

 private:
  AuthorizationStatus microphone(bool lookAgain) const;
  AuthorizationStatus camera() const;

  mutable std::mutex mutex_;
  mutable std::optional<bool> microphoneFound_;
  mutable bool microphoneSaid_ = false;
  mutable bool cameraSaid_ = false;
};

}  // namespace platform::desktop
