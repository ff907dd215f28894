/*
 * Keeps one process-wide callback and level behind a mutex, and hands it the lines whose level is
 * not below the installed one.
 */
#include "korvu/KorvuLog.h"

#include <memory>
#include <mutex>

namespace korvu {
namespace {

struct LogState {
  std::mutex mutex;
  std::shared_ptr<const KorvuLogCallback> callback;
  int32_t level = 1;
};

LogState& state() {
  static LogState s;
  return s;
}

}  // namespace

void KorvuLog::install(KorvuLogCallback callback, int32_t level) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.callback = callback ? std::make_shared<const KorvuLogCallback>(std::move(callback)) : nullptr;
  s.level = level;
}

void KorvuLog::write(KorvuLogLevel level, const std::string& line) {
  std::shared_ptr<const KorvuLogCallback> callback;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.callback || static_cast<int32_t>(level) < s.level) return;
    // The copy keeps the callback alive after unlocking, so it can itself log or install another
    // without deadlocking.
    callback = s.callback;
  }
  (*callback)(line);
}

}  // namespace korvu
