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

namespace korvu {

class KorvuRtcRoomDelegate {
 public:
  virtual ~KorvuRtcRoomDelegate() = default;

  // Room events, codes RtcRoomEventType (100 to 129).
  virtual void onRoomEventUpdate(const RtcRoomEvent& event) = 0;
  // A connection state (RtcConnectState) of a channel (RtcChannelType).
  virtual void onPeerConnectStateUpdateWithType(int32_t type, int32_t stats) = 0;
  // The same state, without its channel (kept for older listeners).
  virtual void onPeerConnectStateUpdate(int32_t state) = 0;
  virtual void onStreamInfoUpdate(const RtcStreamInfo& info) = 0;
  // An error code of the signalling server (its "error_code"), or a transport error (negative).
  virtual void onErrorInfoUpdate(int32_t code) = 0;
  virtual void onEngineStatisticsInfo(const RtcEngineStatistics& info) = 0;

  // Optional: data-channel text messages.
  virtual void onTextMessageArrival(const std::string& /*message*/) {}
  virtual void onTextMessageArrival2(const std::string& /*message*/, int64_t /*userID*/) {}
  virtual void onTextMessageAttribute(const std::string& /*message*/,
                                      const std::string& /*attribute*/) {}
};

}  // namespace korvu
