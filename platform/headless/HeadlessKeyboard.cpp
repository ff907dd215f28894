/*
 * Turns show and hide calls into keyboard notifications posted through one helper, keeping no
 * state between calls.
 */
#include "platform/headless/HeadlessKeyboard.h"

namespace platform::headless {

namespace {

void postTo(const std::shared_ptr<NotificationCenter>& center, const char* name,
            const Rect& frame) {
  // The default centre is looked up at each post, when the caller passes null. Nothing here checks
  // that a hide follows a show.
  auto target = center ? center : NotificationCenter::defaultCenter();
  target->post(Notification{name, frame, 0.25});
}

}  // namespace

void HeadlessKeyboard::show(const Rect& endFrame,
                            const std::shared_ptr<NotificationCenter>& center) {
  postTo(center, kKeyboardWillShowNotification, endFrame);
}

void HeadlessKeyboard::hide(const Rect& endFrame,
                            const std::shared_ptr<NotificationCenter>& center) {
  postTo(center, kKeyboardWillHideNotification, endFrame);
}

}  // namespace platform::headless
