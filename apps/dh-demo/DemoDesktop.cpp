/*
 * Connects the demo to the desktop backend where DH_HAVE_DESKTOP is defined; elsewhere it reports
 * headless mode, returns no timer and reports screenshots as failed. select() belongs before the
 * window is made, since the other two helpers work only on a window that turns out to be a desktop
 * one.
 */
#include "apps/dh-demo/DemoDesktop.h"

#include <chrono>

#include "platform/Backend.h"
#ifdef DH_HAVE_DESKTOP
#include "platform/desktop/DesktopBackend.h"
#include "platform/desktop/DesktopWebView.h"
#include "platform/desktop/DesktopWindow.h"
#endif

namespace dhdemo {

bool DemoDesktop::select(DemoTimeline& timeline, const std::string& caFile) {
#ifdef DH_HAVE_DESKTOP
  platform::desktop::DesktopBackend::registerBackend();
  // The selection may settle on another backend than the one asked for, so the answer is compared,
  // not assumed.
  auto chosen = platform::Backend::select(platform::Backend::kDesktop);
  if (chosen == platform::Backend::kDesktop) {
    platform::desktop::DesktopWebView::setExtraCaFile(caFile);
    timeline.line("desktop", "a window with the video and the widget page");
    return true;
  }
  timeline.line("desktop", "no display here: running headless");
#else
  (void)caFile;
  timeline.line("desktop", "built without GTK 4 and WebKitGTK: running headless");
#endif
  return false;
}

std::shared_ptr<platform::Timer> DemoDesktop::watch(platform::Window& window,
                                                    std::function<void()> onClose) {
#ifdef DH_HAVE_DESKTOP
  auto desktop = platform::desktop::DesktopWindow::of(window);
  if (!desktop) return nullptr;
  desktop->setTitle("dh-demo");
  std::weak_ptr<platform::desktop::DesktopWindow> weak = desktop;
  // Polls, so onClose can come about 200 ms after the request.
  return platform::RunLoop::main()->schedule(std::chrono::milliseconds(200), true,
                                             [weak, onClose](platform::Timer& timer) {
                                               auto self = weak.lock();
                                               // A window already destroyed counts as closed too.
                                               // The timer is stopped before onClose runs, so the
                                               // callback comes once.
                                               if (self && !self->closeRequested()) return;
                                               timer.invalidate();
                                               onClose();
                                             });
#else
  (void)window;
  (void)onClose;
  return nullptr;
#endif
}

void DemoDesktop::screenshot(platform::Window& window, const std::string& path,
                             DemoTimeline& timeline) {
#ifdef DH_HAVE_DESKTOP
  auto desktop = platform::desktop::DesktopWindow::of(window);
  // A window of another backend and a failed capture end in the same line.
  if (desktop && desktop->capturePng(path)) {
    timeline.line("screenshot", path);
    return;
  }
#else
  (void)window;
#endif
  timeline.line("screenshot", "failed: " + path);
}

}  // namespace dhdemo
