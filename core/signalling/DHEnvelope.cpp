/*
 * Sorts an incoming signalling message into heartbeat reply, error, connect reply or plain
 * message, and writes the outgoing heartbeat. The text and optional overloads both end in the
 * pointer overload, which holds the rules. Results own copies of the values they carry, so they
 * outlive the parsed document.
 */
#include "core/signalling/DHEnvelope.h"

namespace tavelin {

namespace {

// Returns a pointer into the object, valid only while it lives; nullptr separates a missing key
// from JSON null.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool isString(const Json* value, std::string_view text) {
  // The type is tested first because get_ref throws on a mismatch.
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

}  // namespace

bool DHEnvelope::isSuccessCode(const Json* code) {
  if (!code || code->is_null()) return true;
  // The match is exact: "0" succeeds, "00" and "0.0" are errors.
  if (code->is_string()) return code->get_ref<const std::string&>() == "0";
  if (code->is_number_integer()) return code->get<int64_t>() == 0;  // signed or unsigned
  if (code->is_number_float()) return code->get<double>() == 0.0;
  if (code->is_boolean()) return !code->get<bool>();  // false is the number 0
  return false;
}

DHEnvelope::Classification DHEnvelope::classify(std::string_view text) {
  return classifyDocument(DHJsonUtil::formatStringToDictionary(text));
}

DHEnvelope::Classification DHEnvelope::classifyDocument(const std::optional<Json>& document) {
  return classifyDocument(document ? &*document : nullptr);
}

DHEnvelope::Classification DHEnvelope::classifyDocument(const Json* document) {
  Classification result;
  if (!document || !document->is_object()) return result;
  const Json& envelope = *document;

  const Json* action = member(envelope, "action");
  // Tested before the code, so a heartbeat reply with a non-zero code still counts as a heartbeat.
  if (isString(action, kHeartBeatAction)) {
    HeartbeatReply reply;
    const Json* requestId = member(envelope, "requestId");
    if (requestId && requestId->is_string()) reply.requestId = requestId->get<std::string>();
    result.heartbeat = std::move(reply);
    result.passOn = false;
    return result;
  }

  const Json* code = member(envelope, "code");
  if (!isSuccessCode(code)) {
    DHError error;
    error.domain = DHError::kURLErrorDomain;
    error.code = DHJsonUtil::integerValue(*code);
    const Json* message = member(envelope, "message");
    if (message) error.message = DHJsonUtil::stringValue(*message).value_or("");
    result.error = std::move(error);
  }

  // Independent of the error above: action CONNECT with code 5 sets both error and connect.
  if (isString(action, kConnectAction)) {
    ConnectReply reply;
    if (const Json* body = member(envelope, "body")) reply.body = *body;
    result.connect = std::move(reply);
  }
  return result;
}

std::string DHEnvelope::heartBeatMessage(std::string_view requestId) {
  Json envelope = Json::object();
  envelope["action"] = kHeartBeatAction;
  envelope["requestId"] = std::string(requestId);
  return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tavelin
