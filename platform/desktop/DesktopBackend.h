// The desktop platform backend on GTK 4 and WebKitGTK 6.0: windows drawn on the screen
// (DesktopWindow), web views that run their pages (DesktopWebView), and the kit's run loop
// waiting on the GLib main context, so GTK, WebKit and the kit share the main thread; cameras
// through GStreamer's device monitor (DesktopCamera), the microphone and the speaker through
// PulseAudio (PulseAudio, PulseAudioOutput), and capture authorization that follows whether
// those devices are there (DesktopAppInfo). The app's audio session stays the headless one.
//
//   platform::desktop::DesktopBackend::registerBackend();
//   if (platform::Backend::select("desktop") != "desktop") { /* no display: headless */ }
//
// It cannot run without a display (DISPLAY or WAYLAND_DISPLAY, and GTK able to open it); then
// selecting it gives one error line and the headless backend.
//
// Main thread: register and select it on the thread that runs the main run loop.
#pragma once

#include "platform/Backend.h"
#include "platform/Export.h"

namespace platform::desktop {

class DHKIT_EXPORT DesktopBackend {
 public:
  static BackendInfo info();
  // Registers the backend under "desktop". Idempotent.
  static void registerBackend();
};

}  // namespace platform::desktop
