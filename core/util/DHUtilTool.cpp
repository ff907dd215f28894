/*
 * Provides text, time, identifier and permission helpers that can be called in any order. The only
 * state held here is the random generator behind getRandomString, one per thread; stored arrays
 * live in the user-defaults store and permission states come from the app info object.
 * secureRandom fills the bytes of getUuid and the seed of that generator. The isBlankString
 * overloads settle their own null cases and leave the text to the string_view one, which walks it
 * by code point. replaceUnicode rewrites its input as a quoted property-list string, which
 * parseQuotedPlistString reads back through QuotedText.
 */
#include "core/util/DHUtilTool.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>

#include <openssl/rand.h>

#include "core/util/DHAesCipher.h"
#include "core/util/DHBase64.h"
#include "core/util/DHLogger.h"
#include "platform/AppInfo.h"
#include "platform/UserDefaults.h"

namespace tavelin {
namespace {

// Fills `out` from the kernel's random source, falling back to OpenSSL's generator.
void secureRandom(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    // getrandom may deliver fewer bytes than asked for, so `done` counts what has arrived and each
    // round requests only the rest.
    const ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got < 0) {
      // A signal that interrupts the call is no failure, so the request is repeated. Any other
      // error leaves the loop with the tail of `out` still unfilled.
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(got);
  }
  // RAND_bytes returns 1 on success. It fills only the bytes after `done`, so kernel bytes already
  // received are kept.
  if (done < n && RAND_bytes(out + done, static_cast<int>(n - done)) != 1) {
    // Neither source answered: std::random_device is the last resort.
    std::random_device rd;
    for (; done < n; ++done) out[done] = static_cast<uint8_t>(rd());
  }
}

// strftime returns 0 when the result does not fit in the buffer, which makes this an empty string.
// A longer pattern must stay within 63 characters of output.
std::string formatTm(const std::tm& tm, const char* pattern) {
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// Decodes one UTF-8 sequence at `i`; invalid bytes come back as themselves (never blank).
char32_t nextCodePoint(std::string_view s, size_t& i) {
  const auto c = static_cast<uint8_t>(s[i]);
  // The high bits of the lead byte give the sequence length. 0 marks a byte that cannot start a
  // sequence, such as a stray continuation byte.
  size_t len = c < 0x80             ? 1
               : (c & 0xE0) == 0xC0 ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 0;
  // The caller must pass i < s.size(), otherwise the read of s[i] and this subtraction go out of
  // range.
  if (len == 0 || s.size() - i < len) {
    ++i;
    return 0xFFFD;
  }
  // The shift keeps only the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07
  // for 4. For E3 80 80 that gives 3, and two rounds of six bits make 0x3000, the ideographic
  // space.
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<uint8_t>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is examined afresh by
      // the next call.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

bool isSpaceOrTab(char32_t cp) {
  // The tab and the Unicode space separators (general category Zs).
  return cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Writes the shortest form for the code point, for example 0x4E2D as E4 B8 AD. Surrogates are not
// checked here; QuotedText resolves them before calling.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds the text of one quoted string from UTF-16 code units and raw UTF-8 bytes, pairing
// surrogates; a surrogate without its partner becomes U+FFFD.
class QuotedText {
 public:
  void unit(char32_t u) {
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate already waiting has now missed its partner, so it is written as U+FFFD
      // before the new one is held back.
      flush();
      high_ = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      if (high_) {
        // Each half carries ten bits above 0x10000. D83D then DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        appendUtf8(out_, 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00));
        high_ = 0;
      } else {
        appendUtf8(out_, 0xFFFD);
      }
    } else {
      flush();
      appendUtf8(out_, u);
    }
  }
  void byte(char b) {
    // The pending surrogate has to go out before the raw byte, or the output order would change.
    flush();
    out_.push_back(b);
  }
  std::string take() {
    // Text may end in a high surrogate, which would be lost without this flush. The buffer is then
    // moved out, so take() is meant to be the last call.
    flush();
    return std::move(out_);
  }

 private:
  void flush() {
    if (high_) appendUtf8(out_, 0xFFFD);
    high_ = 0;
  }
  std::string out_;
  // The high surrogate waiting for its partner. 0 means none, which is unambiguous because 0 is
  // not a surrogate.
  char32_t high_ = 0;
};

// Parses `in` as one quoted string of old-style property-list text: a double-quoted string
// with backslash escapes, optionally followed by white space and comments. Absent when the
// text is anything else.
std::optional<std::string> parseQuotedPlistString(std::string_view in) {
  if (in.empty() || in[0] != '"') return std::nullopt;
  QuotedText text;
  size_t i = 1;
  bool closed = false;
  while (i < in.size()) {
    const char c = in[i++];
    if (c == '"') {
      closed = true;
      break;
    }
    if (c != '\\') {
      // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they can never be mistaken
      // for a quote or backslash and pass through one at a time.
      text.byte(c);
      continue;
    }
    if (i >= in.size()) return std::nullopt;
    const char e = in[i++];
    switch (e) {
      case 'a':
        text.unit(0x07);
        break;
      case 'b':
        text.unit(0x08);
        break;
      case 'f':
        text.unit(0x0C);
        break;
      case 'n':
        text.unit(0x0A);
        break;
      case 'r':
        text.unit(0x0D);
        break;
      case 't':
        text.unit(0x09);
        break;
      case 'v':
        text.unit(0x0B);
        break;
      case 'U': {
        char32_t u = 0;
        // Takes at most four hexadecimal digits and stops early at any other character, so \U4F60
        // gives 0x4F60 and \U41 followed by a space gives 0x41.
        for (int n = 0; n < 4 && i < in.size() && hexDigit(in[i]) >= 0; ++n) {
          u = u * 16 + static_cast<char32_t>(hexDigit(in[i++]));
        }
        text.unit(u);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          char32_t v = static_cast<char32_t>(e - '0');
          // An octal escape has one to three digits: \101 is 1 * 64 + 0 * 8 + 1 = 65, the letter
          // A.
          for (int n = 1; n < 3 && i < in.size() && in[i] >= '0' && in[i] <= '7'; ++n) {
            v = v * 8 + static_cast<char32_t>(in[i++] - '0');
          }
          text.unit(v);
        } else {
          text.byte(e);  // any other character stands for itself
        }
    }
  }
  // Text passed to replaceUnicode with a lone backslash at its end arrives here: the backslash
  // escapes the closing quote, so the string never ends.
  if (!closed) return std::nullopt;
  // Only white space and comments may follow the string.
  while (i < in.size()) {
    const char c = in[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      ++i;
    } else if (in.compare(i, 2, "//") == 0) {
      while (i < in.size() && in[i] != '\n' && in[i] != '\r') ++i;
    } else if (in.compare(i, 2, "/*") == 0) {
      const size_t end = in.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
    } else {
      return std::nullopt;
    }
  }
  return text.take();
}

}  // namespace

std::string DHUtilTool::getTimpStamp() { return getTimpStamp(std::chrono::system_clock::now()); }

std::string DHUtilTool::getTimpStamp(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  // Rounding down instead of toward zero keeps the millisecond part within 0 to 999 even before
  // 1970: -1 ms becomes second -1 and 999 ms.
  auto secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(ms).count());
  const auto millis = static_cast<int>(ms.count() - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char frac[8];
  std::snprintf(frac, sizeof frac, "%03d", millis);
  // The pattern yields 14 characters and the padded fraction three more, so 7 ms ends in "007". %Y
  // is the calendar year of the local date.
  return formatTm(tm, "%Y%m%d%H%M%S") + frac;
}

std::string DHUtilTool::getTimeStamp() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char buf[32];
  // "%.0f" rounds to the nearest millisecond, whereas getTimpStamp cuts the fraction off.
  std::snprintf(buf, sizeof buf, "%.0f", seconds * 1000.0);
  return buf;
}

std::string DHUtilTool::getUtcTime() { return getUtcTime(std::chrono::system_clock::now()); }

std::string DHUtilTool::getUtcTime(std::chrono::system_clock::time_point when) {
  const auto secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return formatTm(tm, "%Y-%m-%dT%H:%M:%SZ");
}

std::string DHUtilTool::getUuid() {
  uint8_t b[16];
  secureRandom(b, sizeof b);
  // The upper four bits are overwritten and the lower four stay random: 0xA7 becomes 0x47, so the
  // 13th digit is 4.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10, so 0xF3 turns into 0xB3 and the 17th digit is one of 8, 9, A or B.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 15]);
  }
  return out;
}

std::string DHUtilTool::getRandomString(int32_t length) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // A generator per thread, seeded once from the secure source: rand() stays untouched and
  // two calls in the same second still differ.
  thread_local std::mt19937_64 generator = [] {
    uint32_t seed[8];
    secureRandom(reinterpret_cast<uint8_t*>(seed), sizeof seed);
    std::seed_seq seq(std::begin(seed), std::end(seed));
    return std::mt19937_64(seq);
  }();
  const int32_t count = length > 0 ? length : 15;
  std::string out;
  out.reserve(static_cast<size_t>(count));
  // 36 is the number of characters in kAlphabet without its terminating zero, and must change
  // together with it.
  for (int32_t i = 0; i < count; ++i) out.push_back(kAlphabet[generator() % 36]);
  return out;
}

std::string DHUtilTool::base64EncodeString(std::string_view string) {
  return DHBase64::encode(string);
}

std::optional<std::string> DHUtilTool::base64DecodeString(std::string_view string) {
  auto bytes = DHBase64::decode(string);
  if (!bytes || !detail::isValidUtf8(*bytes)) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

bool DHUtilTool::isBlankString(std::string_view value) {
  size_t i = 0;
  while (i < value.size()) {
    // nextCodePoint moves `i` on by at least one byte, so the loop ends on malformed text too.
    // Such bytes yield 0xFFFD, which is no space, so the text is not blank.
    if (!isSpaceOrTab(nextCodePoint(value, i))) return false;
  }
  return true;
}

bool DHUtilTool::isBlankString(const char* value) {
  // The null test must come first, since building a string_view from a null pointer is undefined.
  return value == nullptr || isBlankString(std::string_view(value));
}

bool DHUtilTool::isBlankString(const std::optional<std::string>& value) {
  return !value || isBlankString(std::string_view(*value));
}

bool DHUtilTool::isBlankString(const nlohmann::json& value) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  // get_ref avoids copying the string but throws for other JSON types, hence the type check above.
  return isBlankString(std::string_view(value.get_ref<const std::string&>()));
}

std::optional<std::string> DHUtilTool::replaceUnicode(std::string_view string) {
  // "\u" becomes "\U" and every double quote is escaped, then the whole is quoted.
  std::string quoted;
  quoted.reserve(string.size() + 8);
  quoted.push_back('"');
  for (size_t i = 0; i < string.size(); ++i) {
    const char c = string[i];
    if (c == '\\' && i + 1 < string.size() && string[i + 1] == 'u') {
      quoted += "\\U";
      ++i;
    } else if (c == '"') {
      quoted += "\\\"";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');

  auto parsed = parseQuotedPlistString(quoted);
  if (!parsed) return std::nullopt;
  // The four characters \r\n (left by doubly escaped text) become one line feed.
  std::string out;
  out.reserve(parsed->size());
  for (size_t i = 0; i < parsed->size(); ++i) {
    // Input with doubled backslashes, \\r\\n, leaves these four characters after parsing. Input
    // with single ones has already become a real carriage return and line feed, which are kept.
    // Near the end compare() sees fewer than four characters and simply does not match.
    if (parsed->compare(i, 4, "\\r\\n") == 0) {
      out.push_back('\n');
      i += 3;
    } else {
      out.push_back((*parsed)[i]);
    }
  }
  return out;
}

std::vector<uint8_t> DHUtilTool::replaceNoUtf8(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(data.begin(), data.end());
  const size_t n = out.size();
  auto cont = [&](size_t k) { return k < n && (out[k] & 0xC0) == 0x80; };
  size_t i = 0;
  while (i < n) {
    const uint8_t c = out[i];
    if (c < 0x80) {
      i += 1;
    } else if ((c & 0xE0) == 0xC0 && cont(i + 1)) {
      i += 2;
    } else if ((c & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
      i += 3;
    } else {
      // A stray continuation byte, a four-byte or invalid lead, or a lead byte whose sequence
      // is broken or cut off by the end of the buffer.
      out[i] = 0x41;
      // Only the lead byte is replaced, and the bytes after it are judged on their own: E4 B8 41
      // becomes 41 41 41, and the four bytes F0 9F 98 80 all become 41.
      i += 1;
    }
  }
  return out;
}

bool DHUtilTool::isArraySame(const nlohmann::json& array, const nlohmann::json& targetSource) {
  if (!array.is_array() || !targetSource.is_array()) return false;
  if (array.size() != targetSource.size()) return false;
  std::vector<nlohmann::json> a(array.begin(), array.end());
  std::vector<nlohmann::json> b(targetSource.begin(), targetSource.end());
  // Sorting copies puts equal contents in the same order while keeping duplicates, so [1,2,2]
  // matches [2,1,2] but not [1,1,2]. Arrays nested inside are still compared in their own order.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

void DHUtilTool::setArrayData(const nlohmann::json& array, const std::string& saveKey) {
  platform::UserDefaults::standard()->setValue(saveKey, array);
}

nlohmann::json DHUtilTool::getArrayData(const std::string& key) {
  auto value = platform::UserDefaults::standard()->value(key);
  // A missing key and a stored empty array look the same to the caller.
  return value ? std::move(*value) : nlohmann::json::array();
}

bool DHUtilTool::isAccess(const std::string& mediaType) {
  // The comparison is exact, so "audio" in lower case selects the camera.
  const bool audio = mediaType == "AUDIO";
  const auto info = platform::AppInfo::shared();
  const auto usage = info->infoValue(audio ? platform::AppInfo::kMicrophoneUsageKey
                                           : platform::AppInfo::kCameraUsageKey);
  const auto status = info->authorizationStatus(audio ? platform::CaptureMediaType::Audio
                                                      : platform::CaptureMediaType::Video);
  switch (status) {
    case platform::AuthorizationStatus::NotDetermined:
      DHLogger::log("%@ isAudioAccess - 未知，第一次申请权限，info.plist: %@", mediaType, usage);
      return usage.has_value();
    case platform::AuthorizationStatus::Restricted:
      DHLogger::log("%@ isAudioAccess - 此应用程序没有被授权访问,可能是家长控制权限", mediaType);
      return false;
    case platform::AuthorizationStatus::Denied:
      DHLogger::log(
          "%@ isAudioAccess - 不允许状态，可以弹出一个alertview提示用户在隐私设置中开启权限",
          mediaType);
      return false;
    case platform::AuthorizationStatus::Authorized:
      DHLogger::log("%@ isAudioAccess - 允许状态", mediaType);
      return true;
  }
  // Reached only for a status outside the four handled above, which is treated as no access.
  DHLogger::log("%@ isAudioAccess - default", mediaType);
  return false;
}

}  // namespace tavelin
