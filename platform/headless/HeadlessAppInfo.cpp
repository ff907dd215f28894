#include "platform/headless/HeadlessAppInfo.h"

#include "platform/RunLoop.h"

namespace platform {

std::optional<std::string> HeadlessAppInfo::infoValue(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

std::string HeadlessAppInfo::bundleVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bundleVersion_;
}

AuthorizationStatus HeadlessAppInfo::authorizationStatus(CaptureMediaType type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return media(type).status;
}

void HeadlessAppInfo::requestAccess(CaptureMediaType type,
                                    std::function<void(bool granted)> completion) {
  bool granted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Media& m = media(type);
    if (m.status == AuthorizationStatus::NotDetermined) {
      ++m.asked;
      m.status = m.answer ? AuthorizationStatus::Authorized : AuthorizationStatus::Denied;
    }
    granted = m.status == AuthorizationStatus::Authorized;
  }
  if (!completion) return;
  RunLoop::main()->post([completion = std::move(completion), granted] { completion(granted); });
}

void HeadlessAppInfo::setInfoValue(const std::string& key, std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (value) {
    info_[key] = std::move(*value);
  } else {
    info_.erase(key);
  }
}

void HeadlessAppInfo::setBundleVersion(std::string version) {
  std::lock_guard<std::mutex> lock(mutex_);
  bundleVersion_ = std::move(version);
}

void HeadlessAppInfo::setAuthorizationStatus(CaptureMediaType type, AuthorizationStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  media(type).status = status;
}

void HeadlessAppInfo::setRequestAnswer(CaptureMediaType type, bool grant) {
  std::lock_guard<std::mutex> lock(mutex_);
  media(type).answer = grant;
}

int HeadlessAppInfo::requestCount(CaptureMediaType type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return media(type).asked;
}

}  // namespace platform
