// AES-256-CBC with PKCS#7 padding, a key given as 64 hexadecimal digits and the class's fixed IV.
// Class-level only, stateless; any thread. Nothing raises or logs: a failure is an absent result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"

namespace tavelin {

class DHKIT_EXPORT DHLanAES {
 public:
  DHLanAES() = delete;

  // Encrypts / decrypts with the key decoded by convertHexStrToString(). A key that decodes to
  // fewer than 32 bytes is refused (absent); of a longer one the first 32 bytes are used.
  // Decryption fails (absent) on input that is not whole blocks or has bad padding.
  static std::optional<std::vector<uint8_t>> AES256ParmEncryptWithKey(
      std::string_view key, std::span<const uint8_t> encrypttext);
  static std::optional<std::vector<uint8_t>> AES256ParmDecryptWithKey(
      std::string_view key, std::span<const uint8_t> decrypttext);

  // The text's UTF-8 bytes encrypted, as lower-case hexadecimal ("%02x" per byte).
  static std::optional<std::string> aes256_encrypt(std::string_view key,
                                                   std::string_view encrypttext);
  // Hexadecimal ciphertext (read pairwise, a trailing odd digit ignored) decrypted to UTF-8
  // text; absent on failure, for an empty result, or for bytes that are not UTF-8.
  static std::optional<std::string> aes256_decrypt(std::string_view key,
                                                   std::string_view decrypttext);

  // Hexadecimal digits to bytes, read in pairs from the left; an odd-length string reads as if
  // it had a leading "0" ("abc" gives 0x0A 0xBC). Absent for an empty string. A piece that is
  // not hexadecimal gives the byte 0.
  static std::optional<std::vector<uint8_t>> convertHexStrToString(std::string_view hexString);
};

}  // namespace tavelin
