/*
 * Converts between bytes and Base64 text through lookup tables built at compile time. The encoders
 * all end up in encodeInto, which handles one contiguous run and pads only its end, so a caller
 * that splits the input must cut at multiples of three bytes. Both decoders map characters to
 * sextets and rely on sextetsToBytes, the strict one just for a final partial group, the lenient
 * one for everything it kept.
 */
#include "core/util/DHBase64.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/CpuCount.h"

namespace tavelin {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Sextets stay below 64, so this marker is the only table value with the top two bits set;
// decode() tests those bits for four characters at once.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

// The two characters of every 12-bit value: a 3-byte group is two lookups and two stores.
constexpr std::array<std::array<char, 2>, 4096> makePairTable() {
  std::array<std::array<char, 2>, 4096> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}
constexpr std::array<std::array<char, 2>, 4096> kPairs = makePairTable();

// Writes the Base64 of `in` to `out` (sized by the caller) and returns the end.
char* encodeInto(std::span<const uint8_t> in, char* out) {
  const uint8_t* p = in.data();
  size_t n = in.size();
  // "Man" is 0x4D616E: the upper 12 bits, 0x4D6, select "TW" and the lower 12, 0x16E, select "Fu".
  for (; n >= 3; n -= 3, p += 3, out += 4) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    std::memcpy(out, kPairs[v >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[v & 4095].data(), 2);
  }
  if (n == 1) {
    const uint32_t v = uint32_t{p[0]} << 16;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (n == 2) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = '=';
  }
  return out;
}

// Decodes a run of sextets (values 0..63) into bytes. `count % 4 == 1` cannot form a byte.
bool sextetsToBytes(const uint8_t* s, size_t count, std::vector<uint8_t>& out) {
  if (count % 4 == 1) return false;
  out.reserve(out.size() + count / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const uint32_t v =
        (uint32_t{s[i]} << 18) | (uint32_t{s[i + 1]} << 12) | (uint32_t{s[i + 2]} << 6) | s[i + 3];
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  const size_t rest = count - i;
  // Two sextets carry 12 bits and give one byte, three carry 18 and give two; the 4 or 2 bits left
  // over are dropped. "TQ" is 19 and 16, which gives 0x4D.
  if (rest >= 2) {
    const uint32_t v = (uint32_t{s[i]} << 18) | (uint32_t{s[i + 1]} << 12) |
                       (rest == 3 ? uint32_t{s[i + 2]} << 6 : 0u);
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (rest == 3) out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return true;
}

}  // namespace

size_t DHBase64::encodedLength(size_t byteCount) { return (byteCount + 2) / 3 * 4; }

char* DHBase64::encodeTo(std::span<const uint8_t> bytes, char* out) {
  // Pieces of a whole number of 3-byte groups encode independently, each to its own place.
  constexpr size_t kMinPiece = 128 * 1024;
  // Integer division keeps anything below 256 KiB in one piece, encoded on the calling thread; 300
  // KiB gives two pieces if at least two CPUs are usable.
  const size_t pieces =
      std::clamp<size_t>(bytes.size() / kMinPiece, 1, std::min(4, platform::usableCpuCount()));
  if (pieces == 1) return encodeInto(bytes, out);
  // Rounded up to a multiple of three so that no piece before the last emits padding and begin / 3
  // * 4 is its exact output offset. For 262144 bytes in two pieces this is 131073, and the second
  // piece writes from character 174764. The output ranges don't overlap, so the threads need no
  // lock.
  const size_t pieceBytes = (bytes.size() / pieces + 2) / 3 * 3;
  platform::runInParallel(pieces, [&](size_t i) {
    const size_t begin = std::min(bytes.size(), i * pieceBytes);
    const size_t end = i + 1 == pieces ? bytes.size() : std::min(bytes.size(), begin + pieceBytes);
    encodeInto(bytes.subspan(begin, end - begin), out + begin / 3 * 4);
  });
  return out + encodedLength(bytes.size());
}

std::string DHBase64::encode(std::span<const uint8_t> bytes) {
  std::string out(encodedLength(bytes.size()), '\0');
  encodeTo(bytes, out.data());
  return out;
}

std::string DHBase64::encode(std::string_view bytes) {
  return encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string DHBase64::encodeLines64(std::span<const uint8_t> bytes) {
  // 48 input bytes make one full line of 64 characters.
  constexpr size_t kLineBytes = 48;
  const size_t chars = encodedLength(bytes.size());
  // Breaks stand only between lines: 48 bytes make 64 characters and no break, 49 bytes make 68
  // characters and one break, 70 in all.
  const size_t breaks = chars == 0 ? 0 : (chars - 1) / 64;
  std::string out(chars + 2 * breaks, '\0');
  char* w = out.data();
  for (size_t off = 0; off < bytes.size(); off += kLineBytes) {
    if (off != 0) {
      *w++ = '\r';
      *w++ = '\n';
    }
    w = encodeInto(bytes.subspan(off, std::min(kLineBytes, bytes.size() - off)), w);
  }
  return out;
}

std::optional<std::vector<uint8_t>> DHBase64::decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two trailing "=" are taken off here; one anywhere else meets the table as an invalid
  // character and fails the decode.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  const size_t data = text.size() - pad;
  // Sized for the whole groups only, since sextetsToBytes appends the tail's bytes. "TWFuTQ==" has
  // 6 data characters: 3 bytes are written through w, then one is appended. That append may
  // reallocate, so w must not be used after it.
  std::vector<uint8_t> out(data / 4 * 3);
  uint8_t* w = out.data();
  // Whole groups straight from the table; the final group may be padded.
  size_t i = 0;
  for (; i + 4 <= data; i += 4) {
    const uint8_t a = kDecode[static_cast<uint8_t>(text[i])];
    const uint8_t b = kDecode[static_cast<uint8_t>(text[i + 1])];
    const uint8_t c = kDecode[static_cast<uint8_t>(text[i + 2])];
    const uint8_t d = kDecode[static_cast<uint8_t>(text[i + 3])];
    if ((a | b | c | d) & 0xC0) return std::nullopt;
    const uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    *w++ = static_cast<uint8_t>(v >> 16);
    *w++ = static_cast<uint8_t>(v >> 8);
    *w++ = static_cast<uint8_t>(v);
  }
  uint8_t tail[3];
  const size_t rest = data - i;  // 0, 2 or 3 (pad 0, 2, 1)
  for (size_t k = 0; k < rest; ++k) {
    tail[k] = kDecode[static_cast<uint8_t>(text[i + k])];
    if (tail[k] == kInvalid) return std::nullopt;
  }
  if (rest != 0 && !sextetsToBytes(tail, rest, out)) return std::nullopt;
  return out;
}

// Padding isn't required here: "TWFu\r\nTQ" leaves six sextets and gives four bytes. Text with no
// alphabet characters gives an empty vector, not an absent result.
std::optional<std::vector<uint8_t>> DHBase64::decodeIgnoringUnknown(std::string_view text) {
  std::vector<uint8_t> sextets;
  sextets.reserve(text.size());
  for (char ch : text) {
    if (ch == '=') break;
    const uint8_t v = kDecode[static_cast<uint8_t>(ch)];
    if (v != kInvalid) sextets.push_back(v);
  }
  std::vector<uint8_t> out;
  if (!sextetsToBytes(sextets.data(), sextets.size(), out)) return std::nullopt;
  return out;
}

}  // namespace tavelin
