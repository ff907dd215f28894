// The default KorvuRtcRoomFactory: makes NetRoom objects, which join a room on a Janus
// VideoRoom signalling server over WebSocket. Any thread.
#pragma once

#include "korvu/KorvuRtcRoomFactory.h"

namespace korvu::net {

class NetRoomFactory : public KorvuRtcRoomFactory {
 public:
  std::shared_ptr<KorvuRtcRoomApi> create(const std::string& appId, const std::string& tokenStr,
                                          std::weak_ptr<KorvuRtcRoomDelegate> delegate) override;
};

}  // namespace korvu::net
