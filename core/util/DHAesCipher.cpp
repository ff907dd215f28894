/*
 * Runs one-shot AES-CBC in either direction through OpenSSL's EVP interface, and checks byte
 * strings for well-formed UTF-8. The cipher call picks the AES variant from the key length, then
 * goes through init, update and final in that order, giving an absent result at the first failure.
 * The two functions share no state.
 */
#include "core/util/DHAesCipher.h"

#include <climits>
#include <memory>

#include <openssl/evp.h>

namespace tavelin::detail {

std::optional<std::vector<uint8_t>> aesCbcCrypt(bool encrypt, std::span<const uint8_t> key,
                                                std::span<const uint8_t> iv,
                                                std::span<const uint8_t> input) {
  const EVP_CIPHER* cipher = nullptr;
  if (key.size() == 16) {
    cipher = EVP_aes_128_cbc();
  } else if (key.size() == 32) {
    cipher = EVP_aes_256_cbc();
  } else {
    return std::nullopt;
  }
  // EVP counts lengths in int; the 16 bytes held back let the input plus a padding block still
  // fit.
  if (iv.size() != 16 || input.size() > static_cast<size_t>(INT_MAX - 16)) return std::nullopt;

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  // Input length plus one block is enough for either direction.
  std::vector<uint8_t> out(input.size() + 16);
  int len = 0;
  int total = 0;
  // Empty input skips the update and leaves len at 0; encrypting it still yields one 16-byte
  // padding block from the final call.
  if (!input.empty() && EVP_CipherUpdate(ctx.get(), out.data(), &len, input.data(),
                                         static_cast<int>(input.size())) != 1) {
    return std::nullopt;
  }
  total = len;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + total, &len) != 1) return std::nullopt;
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

bool isValidUtf8(std::span<const uint8_t> s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point for each sequence length, indexed by len. The bytes C0 AF give cp 0x2F,
    // below the 0x80 required of two bytes, so they are rejected as overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace tavelin::detail
