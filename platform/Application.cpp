/*
 * Records the idle-timer switch in one process-wide object and passes changes of it to a backend
 * when one is set.
 */
#include "platform/Application.h"

namespace platform {

Application& Application::shared() {
  static Application* app = new Application();  // lives for the whole process
  return *app;
}

void Application::setIdleTimerDisabled(bool disabled) {
  // exchange() stores and returns the old value in one step, so setting true twice notifies once.
  if (idleTimerDisabled_.exchange(disabled) == disabled) return;
  if (backend_) backend_->idleTimerDisabledChanged(disabled);
}

void Application::setBackend(std::shared_ptr<ApplicationBackend> backend) {
  backend_ = std::move(backend);
}

}  // namespace platform
