/*
 * Exposes the atomic media flags to the keyed model code and keeps the one process-wide status
 * object. The flags need no lock; the mutex guards only the shared pointer, which is filled on
 * demand and emptied on reset.
 */
#include "core/rtc/RtcStatus.h"

#include <mutex>

namespace tavelin {
namespace {

using Flag = std::atomic<bool> RtcStatus::*;

// A boolean field held in an atomic, with the model's scalar assignment rules.
void addFlag(DHFieldTable<RtcStatus>& table, const char* name, Flag member) {
  table.field(
      name, [member](const RtcStatus& s) { return Json((s.*member).load()); },
      [member](RtcStatus& s, const Json& value) {
        // Starts from the current value, so a value that assignScalar does not apply leaves the
        // flag as it was.
        bool b = (s.*member).load();
        detail::assignScalar(b, value);
        (s.*member).store(b);
      });
}

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<RtcStatus>& shared() {
  static std::shared_ptr<RtcStatus> status;
  return status;
}

}  // namespace

const DHFields& RtcStatus::declaredFields() {
  static const DHFields fields = [] {
    DHFieldTable<RtcStatus> table;
    addFlag(table, "mute", &RtcStatus::mute);
    addFlag(table, "subscribeAudio", &RtcStatus::subscribeAudio);
    addFlag(table, "subscribeStream", &RtcStatus::subscribeStream);
    addFlag(table, "speakLoud", &RtcStatus::speakLoud);
    addFlag(table, "connecting", &RtcStatus::connecting);
    addFlag(table, "enableSubscribe", &RtcStatus::enableSubscribe);
    addFlag(table, "audioPublish", &RtcStatus::audioPublish);
    addFlag(table, "videoPublish", &RtcStatus::videoPublish);
    return DHFields(table);
  }();
  return fields;
}

std::shared_ptr<RtcStatus> RtcStatus::shareStatus() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  if (!shared()) shared() = std::make_shared<RtcStatus>();
  return shared();
}

void RtcStatus::resetStatus() {
  // Declared before the lock, so it is destroyed after the unlock: if this was the last reference,
  // the status is freed outside the mutex.
  std::shared_ptr<RtcStatus> old;
  std::lock_guard<std::mutex> lock(sharedMutex());
  old.swap(shared());
}

}  // namespace tavelin
