/*
 * Binds the configuration's public fields to string keys through one static table, and renders the
 * model as one line of JSON from its dictionary form.
 */
#include "core/signalling/ClientConfig.h"

namespace tavelin {

const DHFields& ClientConfig::declaredFields() {
  // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
  static const DHFields fields =
      DHFieldTable<ClientConfig>()
          .field("url", &ClientConfig::url)
          .field("heartbeatEnabled", &ClientConfig::heartbeatEnabled)
          .field("heartbeatIntervalSeconds", &ClientConfig::heartbeatIntervalSeconds)
          .field("reconnectEnabled", &ClientConfig::reconnectEnabled)
          .field("maxReconnectTimes", &ClientConfig::maxReconnectTimes)
          .field("reconnectSleepSeconds", &ClientConfig::reconnectSleepSeconds)
          .field("connectTimeoutSeconds", &ClientConfig::connectTimeoutSeconds)
          .field("needHandshakeAuth", &ClientConfig::needHandshakeAuth)
          .field("aesKey", &ClientConfig::aesKey)
          .field("aesIV", &ClientConfig::aesIV);
  return fields;
}

std::string ClientConfig::description() const {
  Json map = DHJsonUtil::formatModelToDictionary(*this);
  // These names must match the keys declared in the table above.
  map.erase("aesKey");
  map.erase("aesIV");
  // Invalid UTF-8 is replaced, because dump would otherwise throw.
  return map.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tavelin
