/*
 * Keeps one process-wide audio session under a mutex, made by the backend when first needed.
 */
#include "platform/AudioSession.h"

#include <mutex>

#include "platform/Backend.h"

namespace platform {
namespace {
std::mutex gSessionMutex;
std::shared_ptr<AudioSession> gShared;
}  // namespace

std::shared_ptr<AudioSession> AudioSession::sharedInstance() {
  std::lock_guard<std::mutex> lock(gSessionMutex);
  if (!gShared) gShared = Backend::factories().audioSession();
  return gShared;
}

void AudioSession::setShared(std::shared_ptr<AudioSession> session) {
  std::lock_guard<std::mutex> lock(gSessionMutex);
  // Null empties the slot; the next sharedInstance() asks the backend again.
  gShared = std::move(session);
}

}  // namespace platform
