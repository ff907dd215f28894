/*
 * Turns text keys and IVs into fixed 16-byte fields and runs AES-CBC over bytes or Base64 text.
 * Both byte helpers go through DHAES128Operation, the one place where operation, key and IV are
 * checked. The string functions add Base64 on the ciphertext side and a UTF-8 check after
 * decryption. An absent result from a lower step is passed up unchanged.
 */
#include "core/util/AES128.h"

#include <array>
#include <cstring>

#include "core/util/DHAesCipher.h"
#include "core/util/DHBase64.h"

namespace tavelin {
namespace {

// The text's bytes zero-padded to 16; absent when they do not fit.
std::optional<std::array<uint8_t, 16>> field16(std::string_view text) {
  // A text of exactly 16 bytes fills the field with no padding; "abc" gives three bytes and
  // thirteen zeros.
  if (text.size() > 16) return std::nullopt;
  std::array<uint8_t, 16> f{};
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(f.data(), text.data(), text.size());
  return f;
}

// A view, not a copy: the text must outlive the span.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::optional<std::vector<uint8_t>> AES128::DHAES128Operation(std::span<const uint8_t> data,
                                                              uint32_t operation,
                                                              std::string_view key,
                                                              std::string_view iv) {
  if (operation != kEncrypt && operation != kDecrypt) return std::nullopt;
  const auto k = field16(key);
  const auto v = field16(iv);
  // Key and IV are held to the same limit, so either one being too long refuses the whole
  // operation.
  if (!k || !v) return std::nullopt;
  return detail::aesCbcCrypt(operation == kEncrypt, *k, *v, data);
}

std::optional<std::vector<uint8_t>> AES128::DHAES128EncryptWithKey(std::span<const uint8_t> data,
                                                                   std::string_view key,
                                                                   std::string_view iv) {
  return DHAES128Operation(data, kEncrypt, key, iv);
}

std::optional<std::vector<uint8_t>> AES128::AES128DecryptWithKey(std::span<const uint8_t> data,
                                                                 std::string_view key,
                                                                 std::string_view iv) {
  return DHAES128Operation(data, kDecrypt, key, iv);
}

std::optional<std::string> AES128::DHAES128CBC_PKCS5Padding_EncryptStrig(
    std::string_view text, std::string_view keyAndIv) {
  return DHAES128CBC_PKCS5Padding_EncryptStrig(text, keyAndIv, keyAndIv);
}

std::optional<std::string> AES128::DHAES128CBC_PKCS5Padding_EncryptStrig(std::string_view text,
                                                                         std::string_view key,
                                                                         std::string_view iv) {
  const auto out = DHAES128EncryptWithKey(bytesOf(text), key, iv);
  if (!out) return std::nullopt;
  // For example, 50 bytes of text are padded to 64, which become 88 Base64 characters: one line of
  // 64 and one of 24.
  return DHBase64::encodeLines64(*out);
}

std::optional<std::string> AES128::DHAES128CBC_PKCS5Padding_DecryptString(
    std::string_view text, std::string_view keyAndIv) {
  return DHAES128CBC_PKCS5Padding_DecryptString(text, keyAndIv, keyAndIv);
}

std::optional<std::string> AES128::DHAES128CBC_PKCS5Padding_DecryptString(std::string_view text,
                                                                          std::string_view key,
                                                                          std::string_view iv) {
  const auto cipher = DHBase64::decodeIgnoringUnknown(text);
  if (!cipher) return std::nullopt;
  const auto out = AES128DecryptWithKey(*cipher, key, iv);
  // Decryption with a wrong key can end in padding that looks valid, so the bytes are checked
  // before they are returned as text.
  if (!out || !detail::isValidUtf8(*out)) return std::nullopt;
  return std::string(out->begin(), out->end());
}

}  // namespace tavelin
