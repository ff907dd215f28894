// What the room knows about one stream (a publisher's feed), reported through
// KorvuRtcRoomDelegate::onStreamInfoUpdate() when a feed appears, disappears, is subscribed or
// changes its media. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Export.h"

namespace korvu {

struct DHKIT_EXPORT RtcStreamInfo {
  enum class Change { Published, Unpublished, Subscribed, Unsubscribed, MediaChanged };
  Change change = Change::Published;
  int64_t userID = 0;
  std::string userName;
  bool hasAudio = false;
  bool hasVideo = false;
  int32_t videoWidth = 0;  // 0 while unknown
  int32_t videoHeight = 0;
};

}  // namespace korvu
