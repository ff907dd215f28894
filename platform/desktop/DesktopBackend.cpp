/*
 * Describes the GTK backend as a set of callbacks and hands it to the backend registry. Nothing
 * here opens the display or creates a device at registration: the display check, the activation
 * step and the factories are stored as functions and run when they are called. The display check
 * runs once per process and its result is kept.
 */
#include "platform/desktop/DesktopBackend.h"

#include <gtk/gtk.h>

#include <cstdlib>

#include "platform/RunLoop.h"
#include "platform/Window.h"
#include "platform/desktop/DesktopAppInfo.h"
#include "platform/desktop/DesktopCamera.h"
#include "platform/desktop/DesktopWebView.h"
#include "platform/desktop/DesktopWindow.h"
#include "platform/desktop/GlibEvents.h"
#include "platform/desktop/PulseAudio.h"

namespace platform::desktop {

namespace {

std::optional<std::string> displayProblem() {
  // GTK opens the display once per process; its answer stands.
  static const std::optional<std::string> problem = []() -> std::optional<std::string> {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as unset, so GTK is not tried with DISPLAY="" and no
    // Wayland name.
    if ((!x || !*x) && (!wayland || !*wayland)) {
      return std::string("no display: DISPLAY and WAYLAND_DISPLAY are not set");
    }
    if (!gtk_init_check()) return std::string("GTK cannot open the display");
    return std::nullopt;
  }();
  return problem;
}

}  // namespace

BackendInfo DesktopBackend::info() {
  BackendInfo info;
  info.name = Backend::kDesktop;
  // The function itself is stored, not its result; calling it here would open the display during
  // registration.
  info.unavailableReason = displayProblem;
  // The run loop gets its GLib event source on activation, so registering alone leaves the loop as
  // it was.
  info.activate = [] { RunLoop::setExternalEvents(std::make_shared<GlibEvents>()); };
  info.factories.webView = [](const Rect& frame, std::shared_ptr<WebViewConfiguration> config) {
    return std::static_pointer_cast<WebView>(DesktopWebView::create(frame, std::move(config)));
  };
  info.factories.camera = [] { return std::static_pointer_cast<Camera>(DesktopCamera::create()); };
  info.factories.appInfo = [] {
    return std::static_pointer_cast<AppInfo>(std::make_shared<DesktopAppInfo>());
  };
  info.factories.audioComponent = [] { return PulseAudio::remoteIOComponent(); };
  info.factories.audioOutput = [](const AudioOutputFormat& format) {
    return std::static_pointer_cast<AudioOutput>(PulseAudioOutput::create(format));
  };
  info.factories.windowBackend = [](Window& window) {
    return std::static_pointer_cast<WindowBackend>(DesktopWindow::create(window));
  };
  return info;
}

void DesktopBackend::registerBackend() { Backend::registerBackend(info()); }

}  // namespace platform::desktop
