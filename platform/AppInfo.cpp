#include "platform/AppInfo.h"

#include <atomic>

#include "platform/headless/HeadlessAppInfo.h"

namespace platform {
namespace {

std::atomic<std::shared_ptr<AppInfo>>& current() {
  static std::atomic<std::shared_ptr<AppInfo>> info{std::make_shared<HeadlessAppInfo>()};
  return info;
}

}  // namespace

std::shared_ptr<AppInfo> AppInfo::shared() { return current().load(); }

void AppInfo::setShared(std::shared_ptr<AppInfo> info) {
  current().store(info ? std::move(info) : std::make_shared<HeadlessAppInfo>());
}

}  // namespace platform
