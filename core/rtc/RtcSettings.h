// The engine configuration handed to the RTC library at every room login. One object is shared
// by the caller, the session view and the RTC view; the login's changes (audio and video forced
// on, no automatic publishing, external capture) are visible to all of them.
//
// Main thread: written by the caller before login and by the login itself.
#pragma once

#include <memory>

#include "korvu/RtcParameterSettings.h"
#include "platform/Export.h"

namespace tavelin {

class DHKIT_EXPORT RtcSettings : public korvu::RtcParameterSettings {
 public:
  // Audio and video off, 15 frames per second, no automatic publishing or subscribing, no
  // thread optimisation.
  RtcSettings();
  static std::shared_ptr<RtcSettings> create() { return std::make_shared<RtcSettings>(); }
};

}  // namespace tavelin
