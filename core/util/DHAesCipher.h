// The one AES-CBC call both AES helpers share (OpenSSL EVP, PKCS#7 padding, one shot).
// Internal to the core library; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavelin::detail {

// `key` is 16 or 32 bytes (AES-128 / AES-256), `iv` 16 bytes. Absent on any cipher failure
// (for decryption: not whole blocks, bad padding).
std::optional<std::vector<uint8_t>> aesCbcCrypt(bool encrypt, std::span<const uint8_t> key,
                                                std::span<const uint8_t> iv,
                                                std::span<const uint8_t> input);

// Whether `bytes` are well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool isValidUtf8(std::span<const uint8_t> bytes);

}  // namespace tavelin::detail
