/*
 * Serialises a JSON object into a multipart body by appending each part to one byte vector, then
 * the closing delimiter.
 */
#include "core/util/DHFormData.h"

namespace tavelin {

std::vector<uint8_t> DHFormData::initWithNSDictionary(const Json& params,
                                                      const std::string& boundary) {
  std::vector<uint8_t> data;
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) {
      // Multipart delimiters are "--" plus the declared boundary, so the request's Content-Type
      // must declare "----" followed by this boundary text.
      append(data, "------%@\r\n", boundary);
      append(data, "Content-Disposition: form-data; name=\"%@\"\r\n", key);
      append(data, "Content-Type: video/mp4\r\n\r\n");
      if (value.is_string()) {
        // The value's own bytes, never read as a format.
        appendBytes(data, value.get_ref<const std::string&>());
      } else if (value.is_binary()) {
        const auto& bytes = value.get_binary();
        data.insert(data.end(), bytes.begin(), bytes.end());
      }
      appendBytes(data, "\r\n");
    }
  }
  // Written even when there are no parts, so the result is never empty.
  append(data, "------%@--\r\n", boundary);
  return data;
}

}  // namespace tavelin
