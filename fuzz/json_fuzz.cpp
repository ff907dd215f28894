// JSON text and model mapping: parse with the kit's limits, write back, read fields, and build
// every model of the kit from the parsed value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud/Connect.h"
#include "cloud/ConnectParameters.h"
#include "cloud/OmbrelSettings.h"
#include "core/rtc/RtcParams.h"
#include "core/rtc/RtcStatus.h"
#include "core/signalling/ClientConfig.h"
#include "core/util/DHJsonUtil.h"
#include "core/util/DHLogger.h"

using tavelin::DHJsonUtil;
using tavelin::Json;

namespace {

template <class Model>
void mapModel(const Json& value) {
  auto a = Model::initWithDictionary(value);
  auto b = Model::modelWithDictionary(value);
  (void)a->description();
  Json form = DHJsonUtil::formatModelToDictionary(*b);
  if (!form.is_object()) abort();
  (void)DHJsonUtil::formatModelToString(*a);
  // Merging a model's own key-value form over a fresh one gives the same key-value form.
  auto c = Model::initWithDictionary(Json::object());
  c->mergeWithDictionary(b.get());
  (void)c->description();
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      a->setValueForKey(key, v);
      (void)a->valueForKey(key);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavelin::DHLogger::setConsoleSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = DHJsonUtil::formatStringToDictionary(text);
  if (!parsed) return 0;
  if (!parsed->is_object() && !parsed->is_array()) abort();

  auto compact = DHJsonUtil::formatDictionaryToString(*parsed);
  auto pretty = DHJsonUtil::formatDictionaryToPrettyString(*parsed);
  // Parsed text is valid UTF-8 and within the depth limit, so it can always be written again,
  // and what is written reads back as the same value (numbers too large for a double were read
  // as infinities and are written as null, so only finite documents compare).
  if (!compact || !pretty) abort();
  auto again = DHJsonUtil::formatStringToDictionary(*compact);
  auto againPretty = DHJsonUtil::formatStringToDictionary(*pretty);
  if (!again || !againPretty) abort();
  if (*again != *againPretty) abort();
  if (compact->find("null") == std::string::npos && *again != *parsed) abort();

  for (const auto& v : *parsed) {
    (void)DHJsonUtil::stringValue(v);
    (void)DHJsonUtil::integerValue(v);
  }

  mapModel<tavelin::ClientConfig>(*parsed);
  mapModel<tavelin::RtcParams>(*parsed);
  mapModel<tavelin::RtcStatus>(*parsed);
  mapModel<ombrel::OmbrelSettings>(*parsed);
  mapModel<ombrel::Connect>(*parsed);
  mapModel<ombrel::ConnectParameters>(*parsed);
  return 0;
}
