/*
 * Keeps the process's audio components in registration order and searches them by description. A
 * caller walks the matches by passing each result back to findNext() until it returns null. One
 * mutex guards the list, which takes the backend's own component only when a search finds it
 * empty.
 */
#include "platform/AudioUnit.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/Backend.h"

namespace platform {
namespace {

std::mutex gUnitMutex;
std::vector<std::shared_ptr<AudioComponent>> gComponents;

// With mask 6 and wanted flags 2, a component whose flags are 3 passes, since 3 & 6 is 2; a zero
// mask ignores flags.
bool matches(const AudioComponentDescription& have, const AudioComponentDescription& want) {
  auto field = [](uint32_t h, uint32_t w) { return w == 0 || h == w; };
  return field(have.componentType, want.componentType) &&
         field(have.componentSubType, want.componentSubType) &&
         field(have.componentManufacturer, want.componentManufacturer) &&
         (have.componentFlags & want.componentFlagsMask) ==
             (want.componentFlags & want.componentFlagsMask);
}

}  // namespace

std::shared_ptr<AudioComponent> AudioComponent::findNext(
    const std::shared_ptr<AudioComponent>& after, const AudioComponentDescription& desc) {
  // Asked before the lock: selecting the backend may register components itself.
  auto factories = Backend::factories();
  std::lock_guard<std::mutex> lock(gUnitMutex);
  if (gComponents.empty()) gComponents.push_back(factories.audioComponent());
  auto it = gComponents.begin();
  if (after) {
    it = std::find(gComponents.begin(), gComponents.end(), after);
    // A component that is not in the list ends the search rather than restarting it.
    if (it == gComponents.end()) return nullptr;
    ++it;
  }
  for (; it != gComponents.end(); ++it) {
    if (matches((*it)->description(), desc)) return *it;
  }
  return nullptr;
}

void AudioComponent::registerComponent(std::shared_ptr<AudioComponent> component) {
  if (!component) return;
  std::lock_guard<std::mutex> lock(gUnitMutex);
  gComponents.push_back(std::move(component));
}

}  // namespace platform
