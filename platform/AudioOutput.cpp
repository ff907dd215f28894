/*
 * Makes outputs through a replaceable factory kept under a mutex, falling back to the headless
 * output while that factory is empty.
 */
#include "platform/AudioOutput.h"

#include <mutex>

#include "platform/headless/HeadlessAudioOutput.h"

namespace platform {
namespace {

std::mutex gMutex;
AudioOutput::Factory& installed() {
  static AudioOutput::Factory factory;
  return factory;
}

}  // namespace

std::shared_ptr<AudioOutput> AudioOutput::create(const AudioOutputFormat& format) {
  Factory factory;
  {
    std::lock_guard lock(gMutex);
    // Copied so that the factory runs unlocked and may itself call setFactory() without
    // deadlocking.
    factory = installed();
  }
  if (factory) return factory(format);
  return headless::HeadlessAudioOutput::create(format);
}

void AudioOutput::setFactory(Factory factory) {
  std::lock_guard lock(gMutex);
  installed() = std::move(factory);
}

}  // namespace platform
