// Conversions between JSON text, JSON values (key-value maps, arrays, scalars) and models.
//
// Class-level only, no state; any thread. Nothing here throws: text that cannot be parsed and
// values that cannot be written give an absent result.
//
// `Json` is the dynamic JSON value of the kit. Key-value maps are `Json` objects, arrays `Json`
// arrays; "absent" is std::nullopt for results and JSON null for model fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/Export.h"

namespace tavelin {

using Json = nlohmann::json;

class DHObject;

class DHKIT_EXPORT DHJsonUtil {
 public:
  // Deepest nesting of arrays and objects that formatStringToDictionary accepts; the outermost
  // container is level 1. Deeper text is rejected (absent), so hostile input cannot exhaust
  // the stack of code that later walks the value.
  static constexpr size_t kMaxDepth = 256;

  // Compact JSON text (no added white space), UTF-8. Absent when the value cannot be written
  // (a string that is not valid UTF-8, or a number that is NaN or infinite). Scalars are
  // written too (a string as a JSON string literal).
  static std::optional<std::string> formatDictionaryToString(const Json& value);

  // The same, indented by two spaces per level, for people to read.
  static std::optional<std::string> formatDictionaryToPrettyString(const Json& value);

  // Parses UTF-8 JSON text whose top level is an object or an array. Absent when the text is
  // not JSON, is a bare scalar, is not valid UTF-8 or nests deeper than kMaxDepth.
  static std::optional<Json> formatStringToDictionary(std::string_view text);
  // How many times the calling thread has called formatStringToDictionary: lets tests and
  // benchmarks check that a message is parsed once on its way.
  static uint64_t parsesOnThisThread();

  // The key-value form of a model: every declared field that is set and not the empty string,
  // nested models as nested objects. An absent model gives an empty object.
  static Json formatModelToDictionary(const DHObject& model);
  static Json formatModelToDictionary(const DHObject* model);
  static Json formatModelToDictionary(const std::shared_ptr<const DHObject>& model);

  // The JSON-ready form of a value. A JSON value is already JSON-ready and is returned
  // unchanged (empty strings and nulls inside arrays and maps are kept); a model gives its
  // key-value form.
  static Json getObjectInternal(const Json& value) { return value; }
  // (A template, so that a call with a JSON value needs no complete DHObject.)
  template <class Model>
  requires std::is_base_of_v<DHObject, Model>
  static Json getObjectInternal(const Model& model) {
    return formatModelToDictionary(static_cast<const DHObject&>(model));
  }

  // formatDictionaryToString(formatModelToDictionary(model)).
  static std::optional<std::string> formatModelToString(const DHObject& model);
  static std::optional<std::string> formatModelToString(const DHObject* model);
  static std::optional<std::string> formatModelToString(
      const std::shared_ptr<const DHObject>& model);

  // Reading helpers for object-typed fields, which may hold any JSON value.
  // The text of a value: a string as it is, null as absent, anything else its compact JSON
  // text (the number 7 gives "7").
  static std::optional<std::string> stringValue(const Json& value);
  // The integer value of a value: a number's value (truncated toward zero, saturated at the
  // 64-bit range; true is 1), a string's leading decimal integer ("1001" and " 12abc" give 1001
  // and 12); 0 for anything else, including text that is not a number.
  static int64_t integerValue(const Json& value);
};

}  // namespace tavelin
