// What events carry: nothing, a JSON value (a body, a flag, a text) or an error object; and what
// messages are: the text of a text frame or the bytes of a binary frame.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/DHError.h"
#include "platform/Export.h"

namespace tavelin {

class DHKIT_EXPORT DHEventObject {
 public:
  DHEventObject() = default;
  DHEventObject(nlohmann::json value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  DHEventObject(DHError error) : value_(std::move(error)) {}         // NOLINT: implicit by design

  bool isAbsent() const { return std::holds_alternative<std::monostate>(value_); }
  bool isJson() const { return std::holds_alternative<nlohmann::json>(value_); }
  bool isError() const { return std::holds_alternative<DHError>(value_); }
  // A JSON string value (a CONNECT reply's body text, for one).
  bool isString() const { return isJson() && json().is_string(); }
  const nlohmann::json& json() const { return std::get<nlohmann::json>(value_); }
  const DHError& error() const { return std::get<DHError>(value_); }

  std::string description() const {
    if (isError()) return error().description();
    if (isJson()) {
      return json().is_string()
                 ? json().get<std::string>()
                 : json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return "(null)";
  }
  bool operator==(const DHEventObject&) const = default;

 private:
  std::variant<std::monostate, nlohmann::json, DHError> value_;
};

using DHBytes = std::vector<uint8_t>;

// A message exactly as it arrived: text frame or binary frame.
class DHKIT_EXPORT DHMessage {
 public:
  DHMessage(std::string text) : value_(std::move(text)) {}  // NOLINT: implicit by design
  DHMessage(DHBytes bytes) : value_(std::move(bytes)) {}    // NOLINT: implicit by design
  bool isText() const { return std::holds_alternative<std::string>(value_); }
  const std::string& text() const { return std::get<std::string>(value_); }
  const DHBytes& bytes() const { return std::get<DHBytes>(value_); }
  // Text as it is; binary as "<N bytes>".
  std::string description() const {
    return isText() ? text() : "<" + std::to_string(bytes().size()) + " bytes>";
  }
  bool operator==(const DHMessage&) const = default;

 private:
  std::variant<std::string, DHBytes> value_;
};

}  // namespace tavelin
