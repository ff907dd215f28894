// The root of a view tree on the screen, and the interface of the backend that renders it.
// A view inside a window counts as attached (View::window() is not null).
//
// Main thread only. Windows are owned by std::shared_ptr, by the host app; a window holds its
// backend strongly.
#pragma once

#include <memory>

#include "platform/Export.h"
#include "platform/View.h"

namespace platform {

// Receives drawing requests of a window. The headless backend has none; a desktop backend
// redraws the window's view tree when asked. Main thread.
class DHKIT_EXPORT WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual void windowNeedsDisplay(Window& window) = 0;
  // The window was made visible (makeKeyAndVisible()).
  virtual void windowDidShow(Window&) {}
};

// The root of a view tree that is on the screen: a view inside a window counts as attached.
// window() of a window is the window itself. Main thread only; owned by std::shared_ptr.
class DHKIT_EXPORT Window : public View {
 public:
  // A window drawn by the platform backend in use (Backend.h); none draws it headless.
  static std::shared_ptr<Window> create(const Rect& frame = {});
  explicit Window(const Rect& frame = {}) : View(frame) {}

  std::shared_ptr<Window> window() const override;

  // The backend that renders this window; none (headless) by default.
  void setBackend(std::shared_ptr<WindowBackend> backend) { backend_ = std::move(backend); }
  const std::shared_ptr<WindowBackend>& backend() const { return backend_; }

  void makeKeyAndVisible();
  bool isVisible() const { return visible_; }

 private:
  std::shared_ptr<WindowBackend> backend_;
  bool visible_ = false;
};

}  // namespace platform
