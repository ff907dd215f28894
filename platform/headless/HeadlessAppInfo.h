// An AppInfo for hosts without a platform bundle: everything it reports is set by the host app
// or a test. Starts with no keys declared, bundle version "1.0.0", both media types not
// determined, and a user who grants access when asked.
//
// Any thread; the setters and getters are guarded by one mutex. requestAccess() resolves a
// not-determined state with the configured answer (Authorized or Denied) at once and posts the
// completion to the main run loop.
#pragma once

#include <map>
#include <mutex>

#include "platform/AppInfo.h"
#include "platform/Export.h"

namespace platform {

class DHKIT_EXPORT HeadlessAppInfo : public AppInfo {
 public:
  std::optional<std::string> infoValue(const std::string& key) const override;
  std::string bundleVersion() const override;
  AuthorizationStatus authorizationStatus(CaptureMediaType type) const override;
  void requestAccess(CaptureMediaType type, std::function<void(bool granted)> completion) override;

  // Declares a key (any value, empty included) or, with an absent value, removes it.
  void setInfoValue(const std::string& key, std::optional<std::string> value);
  void setBundleVersion(std::string version);
  void setAuthorizationStatus(CaptureMediaType type, AuthorizationStatus status);
  // What the simulated user answers when requestAccess() asks.
  void setRequestAnswer(CaptureMediaType type, bool grant);
  // How many times requestAccess() has asked the user (state was not determined).
  int requestCount(CaptureMediaType type) const;

 private:
  struct Media {
    AuthorizationStatus status = AuthorizationStatus::NotDetermined;
    bool answer = true;
    int asked = 0;
  };
  Media& media(CaptureMediaType type) { return type == CaptureMediaType::Audio ? audio_ : video_; }
  const Media& media(CaptureMediaType type) const {
    return type == CaptureMediaType::Audio ? audio_ : video_;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> info_;
  std::string bundleVersion_ = "1.0.0";
  Media audio_;
  Media video_;
};

}  // namespace platform
