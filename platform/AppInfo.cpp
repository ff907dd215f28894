#include "platform/AppInfo.h"

#include <atomic>

#include "platform/Backend.h"

namespace platform {
namespace {

std::atomic<std::shared_ptr<AppInfo>>& currentAppInfo() {
  static std::atomic<std::shared_ptr<AppInfo>> info;
  return info;
}

}  // namespace

std::shared_ptr<AppInfo> AppInfo::shared() {
  if (auto info = currentAppInfo().load()) return info;
  auto made = Backend::factories().appInfo();
  std::shared_ptr<AppInfo> expected;
  // Two first callers: the one that stores first wins, the other uses its object.
  if (currentAppInfo().compare_exchange_strong(expected, made)) return made;
  return expected;
}

void AppInfo::setShared(std::shared_ptr<AppInfo> info) {
  currentAppInfo().store(info ? std::move(info) : Backend::factories().appInfo());
}

}  // namespace platform
