// The --desktop mode of dh-demo: the desktop platform backend (a real window showing the
// digital human's video with the widget page over it, the page's own input box and buttons
// working), where it is built and a display exists; the timeline stays on the terminal.
//
// Main thread. Stateless helpers; the caller owns the window and the returned timer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apps/dh-demo/DemoTimeline.h"
#include "platform/RunLoop.h"
#include "platform/Window.h"

namespace dhdemo {

class DemoDesktop {
 public:
  // Selects the desktop backend and trusts `caFile` (may be empty) for its https:// pages.
  // False, after a timeline line that says why, when it cannot run here.
  static bool select(DemoTimeline& timeline, const std::string& caFile);
  // Titles the window and calls `onClose` (on the main loop) once the user closes it.
  static std::shared_ptr<platform::Timer> watch(platform::Window& window,
                                                std::function<void()> onClose);
  // Writes what the window shows to the PNG file `path`; a timeline line tells how it went.
  static void screenshot(platform::Window& window, const std::string& path, DemoTimeline& timeline);
};

}  // namespace dhdemo
