/*
 * Runs one iteration of GLib's default main context by hand, in the order GLib requires (prepare,
 * query, poll, check, dispatch), so that the wait can end at the caller's deadline. The context
 * stays acquired from the first step to the last.
 */
#include "platform/desktop/GlibEvents.h"

#include <glib.h>

#include <algorithm>
#include <thread>

namespace platform::desktop {

void GlibEvents::waitAndDispatch(std::chrono::steady_clock::time_point deadline) {
  GMainContext* context = g_main_context_default();
  if (!g_main_context_acquire(context)) {
    // Another thread iterates the context; there is nothing of ours to wait on.
    std::this_thread::sleep_until(
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
    return;
  }
  gint maxPriority = 0;
  g_main_context_prepare(context, &maxPriority);
  gint timeout = -1;
  gint count = 0;
  for (;;) {
    // A count above the capacity means that not all descriptors fitted, so the buffer grows and
    // the query runs again.
    auto capacity = static_cast<gint>(fds_.size() / sizeof(GPollFD));
    count = g_main_context_query(context, maxPriority, &timeout,
                                 reinterpret_cast<GPollFD*>(fds_.data()), capacity);
    if (count <= capacity) break;
    fds_.resize(static_cast<size_t>(count) * sizeof(GPollFD));
  }
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    // Rounding up turns 0.3 ms left into a 1 ms wait instead of a busy loop; a deadline already
    // passed gives 0, a poll without waiting.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto cap = static_cast<gint>(std::max<int64_t>(0, left.count()));
    if (timeout < 0 || cap < timeout) timeout = cap;
  }
  GPollFunc poll = g_main_context_get_poll_func(context);
  poll(reinterpret_cast<GPollFD*>(fds_.data()), static_cast<guint>(count), timeout);
  if (g_main_context_check(context, maxPriority, reinterpret_cast<GPollFD*>(fds_.data()), count)) {
    g_main_context_dispatch(context);
  }
  g_main_context_release(context);
}

void GlibEvents::wakeUp() { g_main_context_wakeup(g_main_context_default()); }

}  // namespace platform::desktop
