// The handshake token a client puts into the WebSocket URL ("?token=..."): Base64 of
// AES-128-CBC with PKCS#7 padding over the shared key followed by a millisecond time stamp, with
// the key and the IV each taken as up to 16 UTF-8 bytes padded with zero bytes. The simulator
// checks it at the upgrade; tests make tokens with it.
//
// Stateless; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace dhsim {

class HandshakeToken {
 public:
  enum class Check { Ok, Missing, Bad, Stale };

  // Base64 without line breaks, not percent-encoded. Empty when the cipher fails.
  static std::string make(const std::string& key, const std::string& iv, int64_t timestampMs);
  // Checks a token as it was taken from the query (already percent-decoded). Line breaks and
  // other characters outside the Base64 alphabet are skipped.
  static Check check(const std::string& token, const std::string& key, const std::string& iv,
                     int64_t nowMs, std::chrono::milliseconds maxAge);
  // The value of `name` in the query of a request target ("/path?a=1&token=..."),
  // percent-decoded ("+" stays "+": a Base64 token never holds a space). Absent when missing.
  static std::optional<std::string> queryValue(const std::string& target, const std::string& name);
  static std::string percentDecode(const std::string& text);

  static std::optional<std::string> encrypt(const std::string& plain, const std::string& key,
                                            const std::string& iv);
  static std::optional<std::string> decrypt(const std::string& cipher, const std::string& key,
                                            const std::string& iv);
  static std::string base64Encode(const std::string& bytes);
  static std::optional<std::string> base64Decode(const std::string& text);
};

}  // namespace dhsim
