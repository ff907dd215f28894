// What events carry: nothing, a JSON value (a body, a flag, a text) or an error object. Messages
// are in DHMessage.h, included here.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/DHError.h"
#include "core/util/DHMessage.h"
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

}  // namespace tavelin
