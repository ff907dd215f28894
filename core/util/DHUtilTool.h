// Small stateless tools used across the kit and by host apps: time stamps, identifiers, random
// strings, Base64 of text, text checks and cleaning, an array store on the app's user-defaults
// store, and the microphone and camera permission check.
//
// Class-level only; any thread. The array store uses platform::UserDefaults::standard(), the
// permission check platform::AppInfo::shared().
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Export.h"

namespace tavelin {

class DHKIT_EXPORT DHUtilTool {
 public:
  DHUtilTool() = delete;

  // Local date and time with milliseconds, "YYYYMMddHHmmssSSS" (17 characters). The year is
  // the ISO 8601 week-based year, so around New Year it can differ from the calendar year.
  static std::string getTimpStamp();
  static std::string getTimpStamp(std::chrono::system_clock::time_point when);
  // Milliseconds since the Unix epoch, decimal, no fraction.
  static std::string getTimeStamp();
  // UTC date and time, "yyyy-MM-dd'T'HH:mm:ss'Z'".
  static std::string getUtcTime();
  static std::string getUtcTime(std::chrono::system_clock::time_point when);
  // A new random (version 4) UUID: 36 characters, upper-case hexadecimal, 8-4-4-4-12. The bits
  // come from the operating system's cryptographic random source.
  static std::string getUuid();
  // `length` characters (15 when length <= 0) drawn from "0-9A-Z". Uses a generator of its
  // own; the process-wide rand() is neither seeded nor advanced.
  static std::string getRandomString(int32_t length);

  // Base64 (standard alphabet, "=" padding, one line) of the text's bytes.
  static std::string base64EncodeString(std::string_view string);
  // The text of strictly decoded Base64 (anything outside the alphabet, line breaks included,
  // is invalid); absent for invalid Base64 or bytes that are not UTF-8.
  static std::optional<std::string> base64DecodeString(std::string_view string);

  // True for absent, the JSON null, and text that is empty after trimming tabs and Unicode
  // space separators (class Zs) from both ends. Line breaks are not blank.
  static bool isBlankString(std::string_view value);
  static bool isBlankString(const std::string& value) {
    return isBlankString(std::string_view(value));
  }
  static bool isBlankString(const char* value);
  static bool isBlankString(const std::optional<std::string>& value);
  static bool isBlankString(const nlohmann::json& value);  // non-strings other than null: false
  static bool isBlankString(std::nullptr_t) { return true; }

  // Decodes "\u"-style escapes (and the other backslash escapes of quoted property-list text)
  // into the characters they denote; the four characters \r\n left after that become one line
  // feed. Absent when the text cannot be parsed (e.g. it ends in a lone backslash).
  static std::optional<std::string> replaceUnicode(std::string_view string);
  // A copy of `data` of the same length in which every byte that does not start a valid
  // one-, two- or three-byte UTF-8 sequence is replaced by 'A' (0x41). Four-byte sequences do
  // not survive. Never reads past the end: a lead byte whose sequence is cut off is replaced.
  static std::vector<uint8_t> replaceNoUtf8(std::span<const uint8_t> data);

  // Whether the two arrays hold the same elements the same number of times, in any order.
  // False when either value is not an array.
  static bool isArraySame(const nlohmann::json& array, const nlohmann::json& targetSource);
  // Stores `array` under `saveKey` in the app's user-defaults store; written before returning.
  static void setArrayData(const nlohmann::json& array, const std::string& saveKey);
  // The value stored under `key`, unchecked, or an empty array.
  static nlohmann::json getArrayData(const std::string& key);

  // Whether capture of "AUDIO" (microphone) or any other media type (camera) may go ahead.
  // Reads the authorization state only (never asks); not determined counts as allowed when the
  // app declares the matching usage description. Logs the state at info level.
  static bool isAccess(const std::string& mediaType);
};

}  // namespace tavelin
