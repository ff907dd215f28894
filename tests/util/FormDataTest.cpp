/*
 * Compares multipart form-data bodies, built from a JSON map and a boundary, byte for byte with
 * text put together by a local helper, and checks that formatted text is added behind the bytes
 * already in a buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/DHFormData.h"

namespace {

using nlohmann::json;
using tavelin::DHFormData;

const std::string B = "WebKitFormBoundaryABCDEFGHIJ12345";

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The boundary is handed over without dashes. The expected lines carry six in front of it, and the
// closing line two more behind.
std::string part(const std::string& name, const std::string& value) {
  return "------" + B + "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"\r\nContent-Type: video/mp4\r\n\r\n" + value + "\r\n";
}

TEST(FormDataTest, BodiesAreExactBytes) {
  struct Case {
    const char* what;
    json params;
    std::string want;
  };
  // Holds a zero, a CR LF pair and bytes that are not UTF-8, so treating the value as a C string
  // or as text would change it.
  const std::vector<uint8_t> raw = {0x00, 0xFF, 0x0D, 0x0A, 0x80};
  // nlohmann::json keeps object keys sorted, so the row given as b, a is expected as a, b.
  const Case cases[] = {
      {"empty map: only the closing line", json::object(), "------" + B + "--\r\n"},
      {"absent params count as empty", json(), "------" + B + "--\r\n"},
      {"one text entry", {{"name", "text"}}, part("name", "text") + "------" + B + "--\r\n"},
      {"placeholders are written literally",
       {{"f", "100%@ %d %%"}},
       part("f", "100%@ %d %%") + "------" + B + "--\r\n"},
      {"UTF-8 text unchanged", {{"名字", "你好"}}, part("名字", "你好") + "------" + B + "--\r\n"},
      {"a number gives headers and an empty body",
       {{"n", 42}},
       part("n", "") + "------" + B + "--\r\n"},
      {"raw bytes as they are",
       {{"file", json::binary(raw)}},
       part("file", std::string(raw.begin(), raw.end())) + "------" + B + "--\r\n"},
      {"several entries in the map's order",
       {{"b", "2"}, {"a", "1"}},
       part("a", "1") + part("b", "2") + "------" + B + "--\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(DHFormData::initWithNSDictionary(c.params, B)), c.want) << c.what;
  }
}

TEST(FormDataTest, AppendFormatsThenAddsBytes) {
  std::vector<uint8_t> data = {'x'};
  DHFormData::append(data, "%@=%d;", std::string("k"), 7);
  // With no arguments the text still goes through the formatter, so "%%" becomes a single percent
  // sign.
  DHFormData::append(data, "100%%");
  EXPECT_EQ(text(data), "xk=7;100%");
}

}  // namespace
