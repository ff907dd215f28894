// The one credential mask for log lines. It replaces the values of the JSON keys "appKey",
// "token", "clientToken", "aesKey" and "aesIV" (also inside JSON text nested, escaped, in a
// string value, at any depth) and the value of a "token=" URL query parameter with "***".
// One pass over the text; text without credentials is returned untouched, without a copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavelin {

class DHCredentialMask {
 public:
  static constexpr std::string_view kMasked = "***";
  // Masks `text` in place from byte `from` on (what comes before is left as it is, a log
  // line's tag). Returns true when anything was masked.
  static bool apply(std::string& text, size_t from = 0);
  static std::string masked(std::string_view text) {
    std::string s(text);
    apply(s);
    return s;
  }
};

}  // namespace tavelin
