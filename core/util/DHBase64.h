// Base64 with the standard alphabet of RFC 4648 and "=" padding. Table driven; no allocation
// beyond the result. Class-level only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"

namespace tavelin {

class DHKIT_EXPORT DHBase64 {
 public:
  DHBase64() = delete;

  // One line, no line breaks. Large inputs (from 256 KiB) are encoded in pieces on up to four
  // threads (the process's pool, platform/CpuCount.h), no more than the CPUs it may use.
  static std::string encode(std::span<const uint8_t> bytes);
  static std::string encode(std::string_view bytes);
  // The length of encode()'s result for `byteCount` input bytes.
  static size_t encodedLength(size_t byteCount);
  // Writes encode()'s result to `out`, which holds encodedLength(bytes.size()) characters, and
  // returns the end of what was written; for a caller that embeds the text in a larger buffer.
  static char* encodeTo(std::span<const uint8_t> bytes, char* out);
  // Broken into lines of 64 characters, each line but the last ended by "\r\n".
  static std::string encodeLines64(std::span<const uint8_t> bytes);

  // Strict: the length is a multiple of 4, "=" only as one or two final padding characters,
  // nothing outside the alphabet (no white space). Absent when invalid.
  static std::optional<std::vector<uint8_t>> decode(std::string_view text);
  // Lenient: every character outside the alphabet is skipped (line breaks included); decoding
  // ends at the first "=". Absent when the characters left cannot form whole bytes (one stray
  // character in the final group).
  static std::optional<std::vector<uint8_t>> decodeIgnoringUnknown(std::string_view text);
};

}  // namespace tavelin
