// The default KorvuRtcRoomFactory: makes NetRoom objects with the given options. Any thread.
#pragma once

#include "korvu/KorvuRtcRoomFactory.h"
#include "korvu/net/NetRoom.h"

namespace korvu::net {

class NetRoomFactory : public KorvuRtcRoomFactory {
 public:
  explicit NetRoomFactory(NetRoomOptions options = {}) : options_(std::move(options)) {}
  std::shared_ptr<KorvuRtcRoomApi> create(const std::string& appId, const std::string& tokenStr,
                                          std::weak_ptr<KorvuRtcRoomDelegate> delegate) override {
    return std::make_shared<NetRoom>(appId, tokenStr, std::move(delegate), options_);
  }

 private:
  NetRoomOptions options_;
};

}  // namespace korvu::net
