/*
 * Answers capture permission questions by looking for the device itself: found means Authorized,
 * missing means Restricted. Both public methods use the same two private lookups, which differ in
 * caching. The microphone result is stored here, while the camera list is asked for on each call.
 * One mutex guards that stored result and the flags that limit each message to one line.
 */
#include "platform/desktop/DesktopAppInfo.h"

#include <cstdio>

#include "platform/Camera.h"
#include "platform/RunLoop.h"
#include "platform/desktop/PulseAudio.h"

namespace platform::desktop {

AuthorizationStatus DesktopAppInfo::authorizationStatus(CaptureMediaType type) const {
  return type == CaptureMediaType::Audio ? microphone(false) : camera();
}

void DesktopAppInfo::requestAccess(CaptureMediaType type,
                                   std::function<void(bool granted)> completion) {
  const auto status = type == CaptureMediaType::Audio ? microphone(true) : camera();
  if (!completion) return;
  const bool granted = status == AuthorizationStatus::Authorized;
  // Posted, so the completion runs after requestAccess() has returned, even for a caller on the
  // main thread.
  RunLoop::main()->post([completion = std::move(completion), granted] { completion(granted); });
}

AuthorizationStatus DesktopAppInfo::microphone(bool lookAgain) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!microphoneFound_ || lookAgain) {
    // The probe runs unlocked so it does not block other threads. Two callers may probe at once;
    // the later one to relock stores its answer.
    lock.unlock();
    auto problem = PulseAudio::microphoneProblem();
    lock.lock();
    microphoneFound_ = !problem;
    if (problem && !microphoneSaid_) {
      microphoneSaid_ = true;
      std::fprintf(stderr, "desktop: no microphone: %s; the kit is told it may not record\n",
                   problem->c_str());
    }
  }
  return *microphoneFound_ ? AuthorizationStatus::Authorized : AuthorizationStatus::Restricted;
}

AuthorizationStatus DesktopAppInfo::camera() const {
  const bool found = !Camera::shared()->videoDevices().empty();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!found && !cameraSaid_) {
    cameraSaid_ = true;
    std::fprintf(stderr, "desktop: no camera; the kit is told it may not capture video\n");
  }
  return found ? AuthorizationStatus::Authorized : AuthorizationStatus::Restricted;
}

}  // namespace platform::desktop
