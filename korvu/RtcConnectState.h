// Connection states reported through KorvuRtcRoomDelegate::onPeerConnectStateUpdateWithType():
// the signalling channel (type RTC_CHANNEL_SIGNAL, states 150 to 153) and the media channel of
// a peer connection (type RTC_CHANNEL_MEDIA, states 200 to 203).
#pragma once

#include <cstdint>

namespace korvu {

enum RtcChannelType : int32_t {
  RTC_CHANNEL_SIGNAL = 1,
  RTC_CHANNEL_MEDIA = 2,
};

enum RtcConnectState : int32_t {
  RTC_SIGNAL_CHANNEL_STATS_ESTABLISHING = 150,
  RTC_SIGNAL_CHANNEL_STATS_ESTABLISHED = 151,
  RTC_SIGNAL_CHANNEL_STATS_CLOSED = 152,
  RTC_SIGNAL_CHANNEL_STATS_FAILED = 153,
  RTC_MEDIA_CHANNEL_STATS_CONNECTING = 200,
  RTC_MEDIA_CHANNEL_STATS_CONNECTED = 201,
  RTC_MEDIA_CHANNEL_STATS_DISCONNECTED = 202,
  RTC_MEDIA_CHANNEL_STATS_FAILED = 203,
};

}  // namespace korvu
