// The GLib main context's events, served by the kit's run loop while it waits: GTK, WebKit and
// the kit's tasks share the main thread, and a test's runUntil() keeps the page loading.
//
// Threads: waitAndDispatch() on the thread that owns the default main context (the main
// thread); wakeUp() from any thread. Ownership: installed process-wide with
// RunLoop::setExternalEvents() by the desktop backend.
#pragma once

#include <vector>

#include "platform/RunLoop.h"

namespace platform::desktop {

class GlibEvents : public ExternalEventSource {
 public:
  void waitAndDispatch(std::chrono::steady_clock::time_point deadline) override;
  void wakeUp() override;

 private:
  std::vector<char> fds_;  // GPollFD storage, reused between waits
};

}  // namespace platform::desktop
