// AES-128-CBC with PKCS#7 padding, key and IV given as text: each becomes a 16-byte field of
// its UTF-8 bytes followed by zero bytes. A key or IV longer than 16 UTF-8 bytes is refused
// (absent result), never cut. String results are Base64.
//
// Class-level only, stateless; any thread. Nothing raises or logs: a failure is an absent
// result. The signalling client encrypts its handshake token with
// DHAES128CBC_PKCS5Padding_EncryptStrig(text, key, iv).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"

namespace tavelin {

class DHKIT_EXPORT AES128 {
 public:
  AES128() = delete;

  static constexpr uint32_t kEncrypt = 0;
  static constexpr uint32_t kDecrypt = 1;

  // The text's UTF-8 bytes encrypted, as Base64 in lines of 64 characters separated by "\r\n".
  static std::optional<std::string> DHAES128CBC_PKCS5Padding_EncryptStrig(
      std::string_view text, std::string_view keyAndIv);
  static std::optional<std::string> DHAES128CBC_PKCS5Padding_EncryptStrig(std::string_view text,
                                                                          std::string_view key,
                                                                          std::string_view iv);
  // Base64 ciphertext (characters outside the alphabet, such as line breaks, are skipped)
  // decrypted to UTF-8 text; absent on failure or for bytes that are not UTF-8.
  static std::optional<std::string> DHAES128CBC_PKCS5Padding_DecryptString(
      std::string_view text, std::string_view keyAndIv);
  static std::optional<std::string> DHAES128CBC_PKCS5Padding_DecryptString(std::string_view text,
                                                                           std::string_view key,
                                                                           std::string_view iv);

  // The byte-buffer operations: `data` encrypted (operation 0) or decrypted (operation 1).
  // Absent on any cipher failure, an unknown operation, or a key or IV over 16 bytes.
  static std::optional<std::vector<uint8_t>> DHAES128Operation(std::span<const uint8_t> data,
                                                               uint32_t operation,
                                                               std::string_view key,
                                                               std::string_view iv);
  static std::optional<std::vector<uint8_t>> DHAES128EncryptWithKey(std::span<const uint8_t> data,
                                                                    std::string_view key,
                                                                    std::string_view iv);
  static std::optional<std::vector<uint8_t>> AES128DecryptWithKey(std::span<const uint8_t> data,
                                                                  std::string_view key,
                                                                  std::string_view iv);
};

}  // namespace tavelin
