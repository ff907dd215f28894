// The headless stand-in for the on-screen keyboard: there is no keyboard, so tests and the
// demo app show and hide one by hand, which posts the same notifications a platform keyboard
// does. Any thread; delivery follows NotificationCenter::post().
#pragma once

#include <memory>

#include "platform/Geometry.h"
#include "platform/NotificationCenter.h"

namespace platform::headless {

class HeadlessKeyboard {
 public:
  // Posts kKeyboardWillShowNotification with `endFrame` (default centre when `center` is null).
  static void show(const Rect& endFrame,
                   const std::shared_ptr<NotificationCenter>& center = nullptr);
  // Posts kKeyboardWillHideNotification; the end frame is `endFrame` (off screen).
  static void hide(const Rect& endFrame = {},
                   const std::shared_ptr<NotificationCenter>& center = nullptr);
};

}  // namespace platform::headless
