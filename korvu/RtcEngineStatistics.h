// Engine statistics, reported through KorvuRtcRoomDelegate::onEngineStatisticsInfo() while
// statistics are switched on (KorvuRtcRoomApi::setEngineStateStatistics). Plain values.
#pragma once

#include <cstdint>

#include "platform/Export.h"

namespace korvu {

struct DHKIT_EXPORT RtcEngineStatistics {
  uint64_t capturedVideoFrames = 0;  // external camera frames handed to the room
  uint64_t recordedAudioBytes = 0;   // microphone audio exported so far
  int32_t subscribedStreams = 0;
  int32_t slowLinkReports = 0;
};

}  // namespace korvu
