// The process-wide application object. It holds the idle-timer switch: while the idle timer
// is disabled the screen does not dim, lock or start a screen saver.
//
// Main thread only. Reached through Application::shared(); lives for the whole process. The
// backend (none in the headless build: the switch is only recorded) is held strongly.
#pragma once

#include <atomic>
#include <memory>

#include "platform/Export.h"

namespace platform {

// What a desktop backend does with the switch (inhibit the screen saver, for example).
class DHKIT_EXPORT ApplicationBackend {
 public:
  virtual ~ApplicationBackend() = default;
  virtual void idleTimerDisabledChanged(bool disabled) = 0;
};

class DHKIT_EXPORT Application {
 public:
  static Application& shared();

  bool isIdleTimerDisabled() const { return idleTimerDisabled_.load(); }
  // Tells the backend only when the value changes.
  void setIdleTimerDisabled(bool disabled);

  void setBackend(std::shared_ptr<ApplicationBackend> backend);

 private:
  Application() = default;
  std::atomic<bool> idleTimerDisabled_{false};
  std::shared_ptr<ApplicationBackend> backend_;
};

}  // namespace platform
