/*
 * Ties each JSON key of the room parameters to its member, so that the shared model code can build
 * an object by key from a reply's body.
 */
#include "core/rtc/RtcParams.h"

namespace tavelin {

// The table is built on the first call and reused after that; a new member has no key until it is
// listed here.
const DHFields& RtcParams::declaredFields() {
  static const DHFields fields = DHFieldTable<RtcParams>()
                                     .field("sessionId", &RtcParams::sessionId)
                                     .field("rtcServerUrl", &RtcParams::rtcServerUrl)
                                     .field("appId", &RtcParams::appId)
                                     .field("roomName", &RtcParams::roomName)
                                     .field("clientId", &RtcParams::clientId)
                                     .field("clientToken", &RtcParams::clientToken)
                                     .field("feedId", &RtcParams::feedId)
                                     .field("mediaServerIp", &RtcParams::mediaServerIp)
                                     .field("rtcExternalInfo", &RtcParams::rtcExternalInfo);
  return fields;
}

}  // namespace tavelin
