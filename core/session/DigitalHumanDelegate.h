// The session's listener: session events 10000 to 10008, every message the signalling client
// passes on, and, optionally, the RTC room parameters, heartbeat latencies and peer-connection
// states. It extends the RTC view's public listener, so it also receives what the RTC view
// reports directly (room callbacks, video size, recorded audio, camera images).
//
// Threads: session events and messages arrive on the main thread; the RTC callbacks inherited
// from DigitalHumanRtcDelegate arrive on the RTC library's threads. Held weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/rtc/DigitalHumanRtcDelegate.h"
#include "core/rtc/RtcParams.h"
#include "core/util/DHEventObject.h"
#include "platform/Export.h"

namespace tavelin {

enum DigitalHumanEvent : int32_t {
  DH_LIB_OPENING = 10000,     // the client is about to open a socket
  DH_LIB_WS_OPEN = 10001,     // the socket opened and CONNECT was sent
  DH_LIB_WS_SUCCESS = 10002,  // the service answered CONNECT
  DH_LIB_RTC_INIT = 10003,    // the RTC view started its room login
  DH_LIB_OPEN = 10004,        // the room is joined and the digital human is shown
  DH_LIB_ERROR = 10005,       // an error from the client or the RTC view; obj: the error
  DH_LIB_RTC_CLOSE = 10006,   // the RTC view left or paused its room
  DH_LIB_CLOSING = 10007,     // never raised by the session view
  DH_LIB_CLOSED = 10008,      // logout finished
};

class DHKIT_EXPORT DigitalHumanDelegate : public DigitalHumanRtcDelegate {
 public:
  ~DigitalHumanDelegate() override = default;
  virtual void onDigitalHumanEventUpdate(int32_t event, const DHEventObject& obj) = 0;
  virtual void onMessage(const DHMessage& message) = 0;
  // Optional: the RTC room parameters for a CONNECT reply's body text, called once per reply;
  // absent (the default) keeps the parsed ones.
  virtual std::shared_ptr<RtcParams> formatRtcParams(const std::string& body) {
    (void)body;
    return nullptr;
  }
  // Optional: heartbeat latency in milliseconds.
  virtual void onNetworkStatus(int64_t latency) { (void)latency; }
  using DigitalHumanRtcDelegate::onPeerConnectStateUpdate;
};

}  // namespace tavelin
