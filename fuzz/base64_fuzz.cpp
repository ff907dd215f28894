// Base64: strict and lenient decoding of any text, and round trips of any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/util/DHAesCipher.h"
#include "core/util/DHBase64.h"
#include "core/util/DHUtilTool.h"

using tavelin::DHBase64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string line = DHBase64::encode(bytes);
  if (line.size() != (size + 2) / 3 * 4) abort();
  auto back = DHBase64::decode(line);
  if (!back || !std::equal(back->begin(), back->end(), bytes.begin(), bytes.end())) abort();
  const std::string lines = DHBase64::encodeLines64(bytes);
  auto lenient = DHBase64::decodeIgnoringUnknown(lines);
  if (!lenient || *lenient != *back) abort();
  if (DHBase64::decode(lines).has_value() != (lines == line)) abort();

  // Whatever decodes strictly also decodes leniently, to the same bytes, and encodes back to
  // text of the same length.
  if (auto strict = DHBase64::decode(text)) {
    auto loose = DHBase64::decodeIgnoringUnknown(text);
    if (!loose || *loose != *strict) abort();
    if (DHBase64::encode(*strict).size() != size) abort();
  } else {
    (void)DHBase64::decodeIgnoringUnknown(text);
  }

  // Text survives the text round trip exactly when it is UTF-8.
  auto decodedText =
      tavelin::DHUtilTool::base64DecodeString(tavelin::DHUtilTool::base64EncodeString(text));
  if (decodedText.has_value() != tavelin::detail::isValidUtf8(bytes)) abort();
  if (decodedText && *decodedText != text) abort();
  (void)tavelin::DHUtilTool::base64DecodeString(text);
  return 0;
}
