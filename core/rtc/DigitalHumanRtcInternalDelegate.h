// What the RTC view reports to the session view that owns it: five internal event codes, each
// with an error object or nothing.
//
// Threads: events are sent on the thread where the RTC view learns of them: the main thread
// (login step, logout, pause, a permission error) or one of the RTC library's callback threads
// (video shown, reconnection given up). The RTC view holds its listener weakly.
#pragma once

#include <cstdint>
#include <optional>

#include "core/util/DHError.h"
#include "platform/Export.h"

namespace tavelin {

enum DigitalHumanRtcEvent : int32_t {
  DH_RTC_OPEN = 0,    // the digital human's video shows (or room event 128); no object
  DH_RTC_FAILED = 1,  // RTC recovery gives up; error "rtc异常" 15003
  DH_RTC_ERROR = 2,   // microphone or camera permission missing; error "rtc异常" 15004
  DH_RTC_CLOSE = 3,   // the room is being left, or the view paused or resumed; no object
  DH_RTC_INIT = 4,    // the posted login step begins; no object
};

class DHKIT_EXPORT DigitalHumanRtcInternalDelegate {
 public:
  static constexpr int64_t kRtcFailedCode = 15003;
  static constexpr int64_t kRtcPermissionCode = 15004;

  virtual ~DigitalHumanRtcInternalDelegate() = default;
  virtual void onDigitalHumanRtcEvent(int32_t event, const std::optional<DHError>& obj) = 0;
};

}  // namespace tavelin
