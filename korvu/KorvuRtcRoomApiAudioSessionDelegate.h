// Listener of the room's audio-session notices (route changes, interruptions). Held weakly.
// Called on a room thread. All callbacks are optional.
#pragma once

#include <string>

#include "platform/Export.h"

namespace korvu {

class DHKIT_EXPORT KorvuRtcRoomApiAudioSessionDelegate {
 public:
  virtual ~KorvuRtcRoomApiAudioSessionDelegate() = default;
  virtual void onAudioRouteChange(const std::string& /*route*/) {}
  virtual void onAudioInterruption(bool /*began*/) {}
};

}  // namespace korvu
