/*
 * Sets the starting engine configuration that a caller adjusts before login.
 */
#include "core/rtc/RtcSettings.h"

namespace tavelin {

RtcSettings::RtcSettings() {
  hasAudio = false;
  hasVideo = false;
  videoFps = 15;
  isAutoPublish = false;
  isAutoSubscribe = false;
  enableThreadOptimize = false;
}

}  // namespace tavelin
