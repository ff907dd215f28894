// The process-wide maker of room objects behind KorvuRtcRoomApi::initSDKWithAppID(). The
// network backend (korvu/net) is installed by default; unit tests install a fake with
// setFactory() and put the default back with setFactory(nullptr).
//
// Threads: any; setFactory() and factory() are synchronised.
#pragma once

#include <memory>
#include <string>

#include "korvu/KorvuRtcRoomApi.h"

namespace korvu {

class KorvuRtcRoomFactory {
 public:
  virtual ~KorvuRtcRoomFactory() = default;
  virtual std::shared_ptr<KorvuRtcRoomApi> create(const std::string& appId,
                                                  const std::string& tokenStr,
                                                  std::weak_ptr<KorvuRtcRoomDelegate> delegate) = 0;
  // Called by KorvuRtcRoomApi::injectLogCallBack() after the callback is installed.
  virtual void injectLogCallBack(const KorvuLogCallback& /*callback*/, int32_t /*level*/) {}

  // Installs `factory` (nullptr: the default network backend); returns the previous one.
  static std::shared_ptr<KorvuRtcRoomFactory> setFactory(
      std::shared_ptr<KorvuRtcRoomFactory> factory);
  static std::shared_ptr<KorvuRtcRoomFactory> factory();
};

}  // namespace korvu
