/*
 * Wraps one AES-CBC routine for callers that hold keys as hexadecimal text. Both directions meet
 * in crypt256, which decodes the key and the fixed IV and passes on the first 32 and 16 bytes. The
 * byte functions expose that directly; the text functions build on them, with hexadecimal on the
 * ciphertext side and UTF-8 on the plain side. Keys and ciphertext are decoded by different
 * readers, which treat signs differently.
 */
#include "core/util/DHLanAES.h"

#include <cctype>
#include <cstdlib>

#include "core/util/DHAesCipher.h"

namespace tavelin {
namespace {

// The class's fixed IV, as hexadecimal text; the cipher uses its first 16 bytes.
constexpr std::string_view kIvHex =
    "7c2e91a4b85d3f6017e9c42ab35d86f1e4a27c9b0d513e8f6a29b74c1d85e36f";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Scans one piece as an unsigned hexadecimal number: leading white space skipped, an optional
// "0x" prefix, then digits. 0 when there are none.
uint8_t scanHexPiece(std::string_view piece) {
  size_t i = 0;
  while (i < piece.size() && std::isspace(static_cast<unsigned char>(piece[i]))) ++i;
  // The prefix is skipped only when a digit follows it; a bare "0x" reads as its leading 0.
  if (i + 1 < piece.size() && piece[i] == '0' && (piece[i + 1] == 'x' || piece[i + 1] == 'X') &&
      i + 2 < piece.size() && hexValue(piece[i + 2]) >= 0) {
    i += 2;
  }
  unsigned value = 0;
  // Stops at the first non-digit and keeps what came before: "7g" gives 7, "g7" gives 0.
  for (; i < piece.size() && hexValue(piece[i]) >= 0; ++i) value = value * 16 + hexValue(piece[i]);
  return static_cast<uint8_t>(value);
}

std::optional<std::vector<uint8_t>> crypt256(bool encrypt, std::string_view key,
                                             std::span<const uint8_t> input) {
  const auto keyBytes = DHLanAES::convertHexStrToString(key);
  // The cipher reads exactly 32 key bytes; a shorter key is refused rather than over-read.
  if (!keyBytes || keyBytes->size() < 32) return std::nullopt;
  // Dereferenced below without a test, as the constant is not empty. A replacement must still
  // decode to at least 16 bytes.
  const auto ivBytes = DHLanAES::convertHexStrToString(kIvHex);
  return detail::aesCbcCrypt(encrypt, std::span(keyBytes->data(), 32),
                             std::span(ivBytes->data(), 16), input);
}

}  // namespace

std::optional<std::vector<uint8_t>> DHLanAES::AES256ParmEncryptWithKey(
    std::string_view key, std::span<const uint8_t> encrypttext) {
  return crypt256(true, key, encrypttext);
}

std::optional<std::vector<uint8_t>> DHLanAES::AES256ParmDecryptWithKey(
    std::string_view key, std::span<const uint8_t> decrypttext) {
  return crypt256(false, key, decrypttext);
}

std::optional<std::string> DHLanAES::aes256_encrypt(std::string_view key,
                                                    std::string_view encrypttext) {
  const auto out = AES256ParmEncryptWithKey(
      key, std::span(reinterpret_cast<const uint8_t*>(encrypttext.data()), encrypttext.size()));
  // Padding makes even an empty text one 16-byte block, so its result is 32 digits.
  if (!out || out->empty()) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(out->size() * 2);
  for (uint8_t b : *out) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

std::optional<std::string> DHLanAES::aes256_decrypt(std::string_view key,
                                                    std::string_view decrypttext) {
  std::vector<uint8_t> bytes;
  bytes.reserve(decrypttext.size() / 2);
  for (size_t i = 0; i < decrypttext.size() / 2; ++i) {
    // Each pair as strtol reads it (white space, sign, stop at a non-digit), low byte kept.
    const char pair[3] = {decrypttext[2 * i], decrypttext[2 * i + 1], '\0'};
    // "4z" gives 4, "zz" gives 0, and "-1" gives 0xFF once cut to a byte.
    bytes.push_back(static_cast<uint8_t>(std::strtol(pair, nullptr, 16)));
  }
  const auto out = AES256ParmDecryptWithKey(key, bytes);
  // A wrong key can leave padding that looks valid by chance; the UTF-8 test keeps bytes that are
  // not text out of the string.
  if (!out || out->empty() || !detail::isValidUtf8(*out)) return std::nullopt;
  return std::string(out->begin(), out->end());
}

std::optional<std::vector<uint8_t>> DHLanAES::convertHexStrToString(std::string_view hexString) {
  if (hexString.empty()) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(hexString.size() / 2 + 1);
  size_t pos = 0;
  // Reading the odd digit alone leaves an even number of characters, so the loop below gets full
  // pairs.
  if (hexString.size() % 2 == 1) {
    bytes.push_back(scanHexPiece(hexString.substr(0, 1)));
    pos = 1;
  }
  for (; pos < hexString.size(); pos += 2) bytes.push_back(scanHexPiece(hexString.substr(pos, 2)));
  return bytes;
}

}  // namespace tavelin
