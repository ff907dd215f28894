// The envelope of the signalling protocol: every text message is one JSON object with the
// keys "action", "requestId", "body", "code" and "message".
//
// DHEnvelope::classify sorts one incoming text message the way the client handles it, parsing
// it once. DHEnvelope::heartBeatMessage writes the client's heartbeat. Pure functions, any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/util/DHError.h"
#include "core/util/DHJsonUtil.h"

namespace tavelin {

class DHEnvelope {
 public:
  static constexpr const char* kHeartBeatAction = "HEART_BEAT";
  static constexpr const char* kConnectAction = "CONNECT";

  struct HeartbeatReply {
    // The echoed "requestId" when it is a string, else absent.
    std::optional<std::string> requestId;
  };
  struct ConnectReply {
    // The value of "body" (for the service's reply a string of JSON text); absent when the
    // envelope has no "body".
    std::optional<Json> body;
  };

  // What to do with one incoming text message. The client acts on the members in their order
  // here: a heartbeat reply ends the handling (nothing else is set and the text is not passed
  // on); otherwise the error, then the connect reply, then the plain message.
  struct Classification {
    std::optional<HeartbeatReply> heartbeat;
    // An error envelope: domain DHError::kURLErrorDomain, code the integer value of "code",
    // description the "message" text (empty when absent).
    std::optional<DHError> error;
    std::optional<ConnectReply> connect;
    // Whether the text is delivered to the listener as a plain message: always, except for a
    // heartbeat reply.
    bool passOn = true;
  };

  // Classifies `text`. Text that is not a JSON object (not JSON, an array, too deeply nested,
  // invalid UTF-8) has no envelope and is only passed on.
  static Classification classify(std::string_view text);
  // The same for an already parsed document (absent or not an object: passed on only).
  static Classification classifyDocument(const std::optional<Json>& document);
  static Classification classifyDocument(const Json* document);

  // Whether a "code" value means success: absent, JSON null, the number 0 or the string "0".
  static bool isSuccessCode(const Json* code);

  // {"action":"HEART_BEAT","requestId":<requestId>} as compact JSON text, exactly these two
  // keys. `requestId` is a fresh UUID text (DHUtilTool::getUuid).
  static std::string heartBeatMessage(std::string_view requestId);
};

}  // namespace tavelin
