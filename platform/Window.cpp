#include "platform/Window.h"

#include "platform/Backend.h"

namespace platform {

std::shared_ptr<Window> Window::create(const Rect& frame) {
  auto window = std::make_shared<Window>(frame);
  // The backend in use draws the window (the headless one does not).
  if (auto make = Backend::factories().windowBackend) window->setBackend(make(*window));
  return window;
}

std::shared_ptr<Window> Window::window() const {
  return std::static_pointer_cast<Window>(std::const_pointer_cast<View>(weak_from_this().lock()));
}

void Window::makeKeyAndVisible() {
  if (visible_) return;
  visible_ = true;
  if (backend_) backend_->windowDidShow(*this);
  setNeedsDisplay();
}

}  // namespace platform
