/*
 * Holds the process-wide room factory and routes the static entry points of KorvuRtcRoomApi
 * through it, so whichever factory is installed at the time of the call creates the room.
 */
#include "korvu/KorvuRtcRoomApi.h"

#include <mutex>

#include "korvu/KorvuLog.h"
#include "korvu/KorvuRtcRoomFactory.h"
#include "korvu/net/NetRoomFactory.h"

namespace korvu {
namespace {

std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
// Callers must hold factoryMutex() while they use the returned reference.
std::shared_ptr<KorvuRtcRoomFactory>& installed() {
  static std::shared_ptr<KorvuRtcRoomFactory> f;
  return f;
}

}  // namespace

std::shared_ptr<KorvuRtcRoomFactory> KorvuRtcRoomFactory::setFactory(
    std::shared_ptr<KorvuRtcRoomFactory> factory) {
  std::lock_guard lock(factoryMutex());
  auto previous = std::move(installed());
  installed() = std::move(factory);
  return previous;
}

std::shared_ptr<KorvuRtcRoomFactory> KorvuRtcRoomFactory::factory() {
  std::lock_guard lock(factoryMutex());
  // The network factory is made on first need, and again after setFactory(nullptr).
  if (!installed()) installed() = std::make_shared<net::NetRoomFactory>();
  return installed();
}

std::shared_ptr<KorvuRtcRoomApi> KorvuRtcRoomApi::initSDKWithAppID(
    const std::string& appId, const std::string& tokenStr,
    std::weak_ptr<KorvuRtcRoomDelegate> delegate) {
  return KorvuRtcRoomFactory::factory()->create(appId, tokenStr, std::move(delegate));
}

void KorvuRtcRoomApi::injectLogCallBack(KorvuLogCallback callback, int32_t level) {
  KorvuLog::install(callback, level);
  // The callback goes to the library's own log and to the current factory; one installed later is
  // not told here.
  KorvuRtcRoomFactory::factory()->injectLogCallBack(callback, level);
}

}  // namespace korvu
