// A message exactly as it arrived from the service: the text of a text frame or the bytes of a
// binary frame, together with the parsed JSON document of a text message.
//
// Immutable and shared: copies refer to one payload, so the signalling client, the session
// view, the cloud view, the widget page and the host app all see the same text and the same
// parsed document without copying either. The text is parsed at most once, by the first
// caller of document(); every later caller, on any thread, reuses that result.
//
// Any thread. Copies are cheap (one reference count).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Export.h"

namespace tavelin {

using DHBytes = std::vector<uint8_t>;

class DHKIT_EXPORT DHMessage {
 public:
  DHMessage(std::string text);  // NOLINT: implicit by design
  DHMessage(DHBytes bytes);     // NOLINT: implicit by design

  bool isText() const;
  // The text of a text message (empty for a binary one).
  const std::string& text() const;
  // The bytes of a binary message (empty for a text one).
  const DHBytes& bytes() const;
  // The parsed document of a text message that is JSON text of an object or an array (parsed
  // as DHJsonUtil::formatStringToDictionary does); null for anything else and for binary
  // messages. The pointer lives as long as any copy of this message.
  const nlohmann::json* document() const;

  // Text as it is; binary as "<N bytes>".
  std::string description() const;
  // Same kind and same content.
  bool operator==(const DHMessage& other) const;

 private:
  struct Payload;
  std::shared_ptr<const Payload> payload_;
};

}  // namespace tavelin
