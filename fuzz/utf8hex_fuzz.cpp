// The text tools: UTF-8 checks and cleaning, blank-text checks, escape decoding and hexadecimal
// decoding, on any bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/DHAesCipher.h"
#include "core/util/DHLanAES.h"
#include "core/util/DHUtilTool.h"

using tavelin::DHUtilTool;

namespace {

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The cleaning rule, written out plainly: a byte below 0x80 stays; a lead byte 110xxxxx with one
// continuation byte, or 1110xxxx with two, stays with them (by bit pattern only, so overlong
// forms and encoded surrogates stay too); every other byte becomes 'A'.
std::vector<uint8_t> cleanedByRule(std::span<const uint8_t> in) {
  std::vector<uint8_t> out(in.begin(), in.end());
  for (size_t i = 0; i < out.size();) {
    const uint8_t b = out[i];
    if (b < 0x80) {
      i += 1;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < out.size() && continuation(out[i + 1])) {
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < out.size() && continuation(out[i + 1]) &&
               continuation(out[i + 2])) {
      i += 3;
    } else {
      out[i] = 'A';
      i += 1;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto cleaned = DHUtilTool::replaceNoUtf8(bytes);
  if (cleaned != cleanedByRule(bytes)) abort();
  // Cleaning twice changes nothing more; valid UTF-8 without four-byte sequences stays as it is.
  if (DHUtilTool::replaceNoUtf8(cleaned) != cleaned) abort();
  if (tavelin::detail::isValidUtf8(bytes) &&
      std::none_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b >= 0xF0; }) &&
      !std::equal(cleaned.begin(), cleaned.end(), bytes.begin(), bytes.end())) {
    abort();
  }

  const bool blank = DHUtilTool::isBlankString(text);
  if (size == 0 && !blank) abort();
  if (blank != DHUtilTool::isBlankString(std::string(text))) abort();
  if (blank != DHUtilTool::isBlankString(std::optional<std::string>(std::string(text)))) abort();

  (void)DHUtilTool::replaceUnicode(text);

  auto hex = tavelin::DHLanAES::convertHexStrToString(text);
  if (hex.has_value() != (size != 0)) abort();
  if (hex && hex->size() != (size + 1) / 2) abort();
  return 0;
}
