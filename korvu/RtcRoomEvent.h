// A room event as the room object reports it to KorvuRtcRoomDelegate::onRoomEventUpdate(): its
// type and the user it is about (this client for 100, 101, 104 to 109; another user for 102,
// 103, 110, 111; the subscribed user for 124, 128, 129).
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Export.h"

namespace korvu {

enum RtcRoomEventType : int64_t {
  RTC_ROOM_EVENTS_ROOM_CREATED = 100,
  RTC_ROOM_EVENTS_ROOM_JOINED = 101,
  RTC_ROOM_EVENTS_USER_JOINED = 102,
  RTC_ROOM_EVENTS_USER_LEAVING = 103,
  RTC_ROOM_EVENTS_RECEIVED_HANGUP = 104,
  RTC_ROOM_EVENTS_RECEIVED_TIMEOUT = 105,
  RTC_ROOM_EVENTS_SENT_TIMEOUT = 106,
  RTC_ROOM_EVENTS_SENDING_MEDIA_OK = 107,
  RTC_ROOM_EVENTS_RECEIVING_MEDIA_OK = 108,
  RTC_ROOM_EVENTS_PUBLISHE_STREAMING_ERROR = 109,
  RTC_ROOM_EVENTS_USEREVENTS_USER_JOINED = 110,
  RTC_ROOM_EVENTS_USEREVENTS_USER_LEAVING = 111,
  RTC_ROOM_EVENTS_SLOW_LINK = 112,
  RTC_ROOM_EVENTS_ROOM_LEFT = 113,
  RTC_ROOM_EVENTS_STREAM_UNPUBLISHED = 114,
  RTC_ROOM_EVENTS_SUBSRIBE_DUPLICATE_FAIL = 124,
  RTC_ROOM_EVENTS_SUBSRIBE_FAIL = 125,
  RTC_ROOM_EVENTS_ROOM_ERROR = 126,
  RTC_ROOM_EVENTS_REMOTE_MEDIA_OPERATE_SUCESS = 128,
  RTC_ROOM_EVENTS_REMOTE_MEDIA_OPERATE_FAIL = 129,
};

struct DHKIT_EXPORT RtcRoomUserInfo {
  int64_t userID = 0;
  std::string userName;
};

struct DHKIT_EXPORT RtcRoomEvent {
  int64_t rtcRoomEventType = 0;
  RtcRoomUserInfo rtcRoomUserInfo;
};

}  // namespace korvu
