// The room object's listener. Set at creation (KorvuRtcRoomApi::initSDKWithAppID) and held
// weakly: a listener that has gone away receives nothing.
//
// Threads: every callback arrives on one of the room's own threads, never on the thread that
// called into the room; callbacks of one room arrive one at a time, in order.
#pragma once

#include <cstdint>
#include <string>

#include "korvu/RtcEngineStatistics.h"
#include "korvu/RtcRoomEvent.h"
#include "korvu/RtcStreamInfo.h"
#include "platform/Export.h"

namespace korvu {

// The codes onErrorInfoUpdate() reports. A failure the room server answered carries the
// server's own code, unchanged; for a Janus server these include
//   403 unauthorized (a wrong room token)        426 no such room
//   436 the user id is already in the room       428 no such feed
//   430 an id of the wrong type (string ids)     432 the room is full
//   458 the session is gone on the server        465 the server could not use our SDP
//   490 the server's own ICE could not start (its "Gathering error")
// and any other "error.code" or VideoRoom "error_code" it sends. A failure before or beside the
// server's answer carries one of these (never a bare -1 for something the server answered):
enum RtcErrorCode : int32_t {
  RTC_ERROR_SIGNAL_UNREACHABLE = -1,  // no signalling server set, or its name or port unusable,
                                      // or the connection could not be made
  RTC_ERROR_SIGNAL_TLS = -2,          // the TLS handshake or the server's certificate failed
  RTC_ERROR_SIGNAL_UPGRADE = -3,      // the server refused the WebSocket or "janus-protocol"
  RTC_ERROR_SIGNAL_ANSWER = -4,       // an answer without the expected content and without a code
};

class DHKIT_EXPORT KorvuRtcRoomDelegate {
 public:
  virtual ~KorvuRtcRoomDelegate() = default;

  // Room events, codes RtcRoomEventType (100 to 129).
  virtual void onRoomEventUpdate(const RtcRoomEvent& event) = 0;
  // A connection state (RtcConnectState) of a channel (RtcChannelType).
  virtual void onPeerConnectStateUpdateWithType(int32_t type, int32_t stats) = 0;
  // The same state, without its channel (kept for older listeners).
  virtual void onPeerConnectStateUpdate(int32_t state) = 0;
  virtual void onStreamInfoUpdate(const RtcStreamInfo& info) = 0;
  // An error of the room: RtcErrorCode above (the server's own code, or a negative one of ours).
  virtual void onErrorInfoUpdate(int32_t code) = 0;
  virtual void onEngineStatisticsInfo(const RtcEngineStatistics& info) = 0;

  // Optional: data-channel text messages.
  virtual void onTextMessageArrival(const std::string& /*message*/) {}
  virtual void onTextMessageArrival2(const std::string& /*message*/, int64_t /*userID*/) {}
  virtual void onTextMessageAttribute(const std::string& /*message*/,
                                      const std::string& /*attribute*/) {}
};

}  // namespace korvu
