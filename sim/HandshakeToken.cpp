/*
 * Builds and checks time-stamped handshake tokens and pulls them out of a request target. make
 * encrypts the key followed by the stamp and Base64-encodes the result; check undoes those steps
 * in reverse and then compares the stamp with the caller's clock. Both directions share one AES
 * routine, so padding and key handling stay the same. On the receiving side queryValue comes
 * first, because check expects percent-decoded text.
 */
#include "sim/HandshakeToken.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

namespace dhsim {

namespace {

std::array<unsigned char, 16> field16(const std::string& text) {
  // Starts as zeros, so a 5-byte key ends in 11 zero bytes; bytes past the sixteenth are ignored.
  std::array<unsigned char, 16> out{};
  std::memcpy(out.data(), text.data(), std::min<size_t>(text.size(), out.size()));
  return out;
}

std::optional<std::string> aes128(bool encrypt, const std::string& in, const std::string& key,
                                  const std::string& iv) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  auto k = field16(key);
  auto v = field16(iv);
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.data(), v.data(),
                        encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  // Padding adds 1 to 16 bytes when encrypting, so 16 bytes in give 32 out; one spare block covers
  // the largest case.
  std::string out(in.size() + 16, '\0');
  int len = 0;
  int total = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    return std::nullopt;
  }
  total = len;
  // Writes the last block after the bytes already produced. When decrypting, this is where
  // malformed padding or a partial block makes the call fail.
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) !=
      1) {
    return std::nullopt;
  }
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> HandshakeToken::encrypt(const std::string& plain, const std::string& key,
                                                   const std::string& iv) {
  return aes128(true, plain, key, iv);
}

std::optional<std::string> HandshakeToken::decrypt(const std::string& cipher,
                                                   const std::string& key, const std::string& iv) {
  return aes128(false, cipher, key, iv);
}

std::string HandshakeToken::base64Encode(const std::string& bytes) {
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a closing
  // zero byte: 4 bytes need 8 + 1. The resize below drops that zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> HandshakeToken::base64Decode(const std::string& text) {
  std::string clean;
  for (char c : text) {
    if (isBase64Char(c)) clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock counts '=' as decoded zero bytes, so they are cut off afterwards: "QQ=="
  // decodes to 3 bytes, and taking away 2 leaves the single byte "A".
  size_t pad = 0;
  while (pad < 2 && pad < clean.size() && clean[clean.size() - 1 - pad] == '=') ++pad;
  std::string out(clean.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string HandshakeToken::make(const std::string& key, const std::string& iv,
                                 int64_t timestampMs) {
  auto cipher = encrypt(key + std::to_string(timestampMs), key, iv);
  return cipher ? base64Encode(*cipher) : std::string();
}

HandshakeToken::Check HandshakeToken::check(const std::string& token, const std::string& key,
                                            const std::string& iv, int64_t nowMs,
                                            std::chrono::milliseconds maxAge) {
  if (token.empty()) return Check::Missing;
  auto cipher = base64Decode(token);
  if (!cipher || cipher->empty()) return Check::Bad;
  auto plain = decrypt(*cipher, key, iv);
  // Decrypting with another key can still yield valid padding by chance, so the key prefix is
  // compared too. At least one byte must follow it to hold the stamp.
  if (!plain || plain->size() <= key.size() || plain->compare(0, key.size(), key) != 0) {
    return Check::Bad;
  }
  std::string digits = plain->substr(key.size());
  // Any 18-digit number fits in int64_t, so the loop below cannot overflow.
  if (digits.size() > 18) return Check::Bad;
  int64_t stamp = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Check::Bad;
    stamp = stamp * 10 + (c - '0');
  }
  int64_t age = nowMs - stamp;
  // A stamp ahead of nowMs counts like an old one: with maxAge 5000, stamps up to 5000 ms either
  // side pass.
  if (age < 0) age = -age;
  return age > maxAge.count() ? Check::Stale : Check::Ok;
}

std::string HandshakeToken::percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters: "%41" becomes "A", while a cut-off "%4" or an invalid
    // "%zz" stays as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> HandshakeToken::queryValue(const std::string& target,
                                                      const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string query = target.substr(q + 1);
  auto hash = query.find('#');
  if (hash != std::string::npos) query.resize(hash);
  size_t pos = 0;
  // Ends because a missing '&' sets amp to the query's size and pos then moves one past it.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    // Names and values are decoded after the split, so an encoded "%26" inside a value does not
    // end the pair.
    std::string k = percentDecode(pair.substr(0, eq));
    // The first match wins. A name without '=' gives an empty string, which differs from absent.
    if (k == name) return percentDecode(eq == std::string::npos ? "" : pair.substr(eq + 1));
    pos = amp + 1;
  }
  return std::nullopt;
}

}  // namespace dhsim
