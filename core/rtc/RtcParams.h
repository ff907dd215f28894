// The room to join and the credentials to join it with. The service hands one out in its
// answer to CONNECT (built from the reply's body; its JSON keys are the field names); the host
// app may pass one of its own, whose present, non-empty fields the RTC view merges over the
// service's at each login.
//
// A plain model (DHObject): every field a JSON value, absent (null) by default. Main thread;
// shared by std::shared_ptr. `clientToken` is a credential: log lines mask it.
#pragma once

#include "core/util/DHObject.h"
#include "platform/Export.h"

namespace tavelin {

class DHKIT_EXPORT RtcParams : public DHModel<RtcParams> {
 public:
  Json sessionId;        // string: the service's session identifier (carried only)
  Json rtcServerUrl;     // string: the RTC signalling server, "wss://" + host + "/janus"
  Json appId;            // string: the RTC application identifier
  Json roomName;         // string: the room to join
  Json clientId;         // string of decimal digits: this device's user ID in the room
  Json clientToken;      // string: the room credential
  Json feedId;           // string of decimal digits: the digital human's stream
  Json mediaServerIp;    // string: a fixed media server (used from the host app's value only)
  Json rtcExternalInfo;  // key-value map: "udpDomain" names the media server's host

  static const DHFields& declaredFields();
};

}  // namespace tavelin
