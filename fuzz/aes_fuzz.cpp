// AES helpers: any key, IV and data; encryption always decrypts back, and decrypting arbitrary
// input fails cleanly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/util/AES128.h"
#include "core/util/DHAesCipher.h"
#include "core/util/DHLanAES.h"

using tavelin::AES128;
using tavelin::DHLanAES;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The order of these calls fixes how an input is read: key, IV, hexadecimal key, then everything
  // left as data. The limit of 24 puts keys and IVs on both sides of 16 bytes.
  FuzzedDataProvider in(data, size);
  const std::string key = in.ConsumeRandomLengthString(24);
  const std::string iv = in.ConsumeRandomLengthString(24);
  const std::string hexKey = in.ConsumeRandomLengthString(80);
  const std::string rest = in.ConsumeRemainingBytesAsString();
  const std::vector<uint8_t> bytes(rest.begin(), rest.end());
  // Shorter keys and IVs are accepted, even empty ones; only more than 16 bytes in either must
  // make encryption return nothing.
  const bool fits = key.size() <= 16 && iv.size() <= 16;

  // AES-128-CBC on bytes.
  auto sealed = AES128::DHAES128EncryptWithKey(bytes, key, iv);
  if (sealed.has_value() != fits) abort();
  if (sealed) {
    // Padding adds 1 to 16 bytes, so whole blocks grow too: 0 bytes seal to 16, 15 to 16, and 16
    // to 32.
    if (sealed->size() != (bytes.size() / 16 + 1) * 16) abort();
    auto opened = AES128::AES128DecryptWithKey(*sealed, key, iv);
    if (!opened || *opened != bytes) abort();
    auto viaOperation = AES128::DHAES128Operation(*sealed, AES128::kDecrypt, key, iv);
    if (!viaOperation || *viaOperation != bytes) abort();
  }
  (void)AES128::AES128DecryptWithKey(bytes, key, iv);
  (void)AES128::DHAES128Operation(bytes, static_cast<uint32_t>(size), key, iv);

  // The text forms: Base64 in lines, and any text given to decryption.
  if (auto b64 = AES128::DHAES128CBC_PKCS5Padding_EncryptStrig(rest, key, iv)) {
    auto plain = AES128::DHAES128CBC_PKCS5Padding_DecryptString(*b64, key, iv);
    // Encryption takes any bytes, but the text form of decryption must return a value exactly when
    // the plaintext is valid UTF-8.
    const bool utf8 = tavelin::detail::isValidUtf8(bytes);
    if (plain.has_value() != utf8) abort();
    if (plain && *plain != rest) abort();
  }
  (void)AES128::DHAES128CBC_PKCS5Padding_DecryptString(rest, key, iv);
  (void)AES128::DHAES128CBC_PKCS5Padding_EncryptStrig(rest, key + iv);

  // AES-256 with a hexadecimal key.
  auto keyBytes = DHLanAES::convertHexStrToString(hexKey);
  // Any non-empty text must convert, whether or not it consists of hexadecimal digits.
  if (keyBytes.has_value() != !hexKey.empty()) abort();
  // An odd digit count rounds up: 3 digits give 2 bytes.
  if (keyBytes && keyBytes->size() != (hexKey.size() + 1) / 2) abort();
  auto sealed256 = DHLanAES::AES256ParmEncryptWithKey(hexKey, bytes);
  // The key must decode to at least 32 bytes, which 63 digits already do: (63 + 1) / 2 = 32.
  if (sealed256.has_value() != (keyBytes && keyBytes->size() >= 32)) abort();
  if (sealed256) {
    auto opened = DHLanAES::AES256ParmDecryptWithKey(hexKey, *sealed256);
    if (!opened || *opened != bytes) abort();
  }
  (void)DHLanAES::AES256ParmDecryptWithKey(hexKey, bytes);
  if (auto hex = DHLanAES::aes256_encrypt(hexKey, rest)) {
    auto plain = DHLanAES::aes256_decrypt(hexKey, *hex);
    // Empty or non-UTF-8 text still goes through decryption, but its result is not compared.
    if (!rest.empty() && tavelin::detail::isValidUtf8(bytes) && plain != rest) abort();
  }
  (void)DHLanAES::aes256_decrypt(hexKey, rest);
  return 0;
}
