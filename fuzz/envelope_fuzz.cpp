// The signalling envelope: how one incoming text message is classified.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/signalling/DHEnvelope.h"
#include "core/util/DHAesCipher.h"
#include "core/util/DHJsonUtil.h"

using tavelin::DHEnvelope;
using tavelin::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto c = DHEnvelope::classify(text);
  // A heartbeat reply ends the handling: nothing else is set and the text is not passed on.
  if (c.heartbeat && (c.error || c.connect || c.passOn)) abort();
  if (!c.heartbeat && !c.passOn) abort();

  // Classifying the parsed document gives the same result as classifying the text.
  const auto document = tavelin::DHJsonUtil::formatStringToDictionary(text);
  const auto d = DHEnvelope::classifyDocument(document);
  if (d.heartbeat.has_value() != c.heartbeat.has_value() ||
      d.error.has_value() != c.error.has_value() ||
      d.connect.has_value() != c.connect.has_value() || d.passOn != c.passOn) {
    abort();
  }
  if (c.heartbeat && d.heartbeat->requestId != c.heartbeat->requestId) abort();
  if (c.error && (c.error->code != d.error->code || c.error->message != d.error->message)) abort();
  if (!document || !document->is_object()) {
    if (c.heartbeat || c.error || c.connect) abort();
  } else {
    const auto it = document->find("code");
    (void)DHEnvelope::isSuccessCode(it == document->end() ? nullptr : &*it);
  }
  // The heartbeat written with any text as its request identifier classifies as a heartbeat
  // reply that echoes it.
  if (tavelin::detail::isValidUtf8({data, size})) {
    const auto beat = DHEnvelope::classify(DHEnvelope::heartBeatMessage(text));
    if (!beat.heartbeat || beat.heartbeat->requestId != std::string(text)) abort();
  }
  return 0;
}
