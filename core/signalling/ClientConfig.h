// ClientConfig: where the signalling client connects and how it keeps the connection alive.
//
// A plain model (DHObject): all fields public, nothing validated. The caller builds one and
// hands it to the session view's login, which shares the very object with the client; the
// client reads the fields each time it needs them. Main thread.
#pragma once

#include <cstdint>

#include "core/util/DHObject.h"
#include "platform/Export.h"

namespace tavelin {

class DHKIT_EXPORT ClientConfig : public DHModel<ClientConfig> {
 public:
  // The default endpoint. Its host name is the service's default, not a deployment's own host;
  // replace it (or set `url`) for a real deployment.
  static constexpr const char* kDefaultUrl =
      "wss://digital-human.service.local/cloud/digital-human-demonstration";

  Json url = kDefaultUrl;  // string
  bool heartbeatEnabled = true;
  int32_t heartbeatIntervalSeconds = 5;  // heartbeat period
  bool reconnectEnabled = false;
  int32_t maxReconnectTimes = -1;      // -1: no limit
  int64_t reconnectSleepSeconds = 3;   // delay before a reconnection attempt
  int32_t connectTimeoutSeconds = 30;  // carried only: the client does not apply it
  bool needHandshakeAuth = false;      // the socket URL carries a handshake token
  Json aesKey;                         // string, absent by default; a credential
  Json aesIV;                          // string, absent by default; a credential

  static const DHFields& declaredFields();

  // The key-value form as JSON text without `aesKey` and `aesIV`, so that log lines never
  // show them.
  std::string description() const override;
};

}  // namespace tavelin
