/*
 * Sends HTTP requests with a JSON or multipart body and reports through success or error, followed
 * by complete. post and send go through sendJson, which writes the parameters as text first;
 * formdata builds its own body and joins them at start. start hands the request to the shared
 * HttpClient, whose completion ends in deliver. Parameters that cannot be written skip start but
 * still reach deliver, through the client's dispatch, so callers learn of both kinds of failure in
 * the same way.
 */
#include "core/util/DHRequest.h"

#include <cmath>
#include <cstring>

#include "core/util/DHFormData.h"
#include "core/util/DHLogger.h"
#include "core/util/DHUtilTool.h"

namespace tavelin {
namespace {

bool queryAllowed(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating zero, hence the test for 0. The percent sign is not in the
  // list, so a URL that already holds %20 leaves as %2520.
  return c != 0 && std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr;
}

std::string percentEncode(const std::string& url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (queryAllowed(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(const std::vector<uint8_t>& b) {
  size_t i = 0;
  const size_t n = b.size();
  while (i < n) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // i is below n here, so the subtraction cannot wrap; a sequence cut off by the end is refused
    // before its bytes are read.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // min catches the overlong forms: C1 81 decodes to 0x41, which is below 0x80 and belongs in
    // one byte.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Why `value` cannot be written as JSON, or empty when it can.
std::string unwritable(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>()) ? "" : "a number that is not finite";
    case Json::value_t::binary:
      return "a byte buffer";
    case Json::value_t::array:
    case Json::value_t::object:
      // Iterating an object yields its values, so nested content is searched depth first and the
      // first reason found is returned.
      for (const auto& element : value) {
        if (auto why = unwritable(element); !why.empty()) return why;
      }
      return "";
    default:
      return "";
  }
}

// The pretty-printed JSON body, or the reason it cannot be written.
std::optional<std::vector<uint8_t>> jsonBody(const Json& params, std::string& why) {
  if (!params.is_object() && !params.is_array()) {
    why = "the parameters are not a map";
    return std::nullopt;
  }
  // nlohmann's own writer turns NaN and infinity into null without an error, so they must be
  // caught before the text is made.
  why = unwritable(params);
  if (!why.empty()) return std::nullopt;
  auto text = DHJsonUtil::formatDictionaryToPrettyString(params);
  if (!text) {
    why = "a string that is not UTF-8";
    return std::nullopt;
  }
  return std::vector<uint8_t>(text->begin(), text->end());
}

void deliver(const DHRequest::Success& success, const DHRequest::Error& error,
             const DHRequest::Complete& complete, std::optional<std::vector<uint8_t>> body,
             std::optional<platform::HttpResponse> response, std::optional<DHError> err) {
  // The status code is not looked at: a 404 with a body counts as success here. The error callback
  // can receive an absent error, when the client reports no failure but the body or the response
  // is missing.
  if (!body || !response || err) {
    DHLogger::log("REQUEST-error=%@", err);
    if (error) error(err);
  } else {
    std::optional<std::string> text;
    // A body that is not UTF-8 still succeeds, with the text absent; its raw bytes then reach the
    // caller through complete alone.
    if (isUtf8(*body)) text.emplace(body->begin(), body->end());
    DHLogger::log("REQUEST-data=%@", text);
    if (success) success(text, *response);
  }
  if (complete) complete(body, response, err);
}

void start(const std::string& method, const std::string& url, const std::string& contentType,
           std::vector<uint8_t> body, DHRequest::Success success, DHRequest::Error error,
           DHRequest::Complete complete) {
  platform::HttpRequest request;
  request.method = method;
  request.url = percentEncode(url);
  request.headers.emplace_back("Content-Type", contentType);
  request.body = std::move(body);
  platform::HttpClient::shared()->send(
      std::move(request),
      [success = std::move(success), error = std::move(error), complete = std::move(complete)](
          std::optional<std::vector<uint8_t>> data, std::optional<platform::HttpResponse> response,
          std::optional<platform::HttpError> failure) {
        std::optional<DHError> err;
        if (failure) err = DHError{DHError::kURLErrorDomain, failure->code, failure->message};
        deliver(success, error, complete, std::move(data), std::move(response), std::move(err));
      });
}

void sendJson(const std::string& method, const std::string& url, const Json& params,
              DHRequest::Success success, DHRequest::Error error, DHRequest::Complete complete) {
  std::string why;
  auto body = jsonBody(params, why);
  if (!body) {
    // Nothing is sent; the callbacks still arrive on the client's thread, in their order.
    DHError err{DHRequest::kInvalidParamsDomain, DHRequest::kInvalidParamsCode,
                "The parameters cannot be written as JSON: " + why};
    platform::HttpClient::shared()->dispatch(
        [success = std::move(success), error = std::move(error), complete = std::move(complete),
         err = std::move(err)] {
          deliver(success, error, complete, std::nullopt, std::nullopt, err);
        });
    return;
  }
  start(method, url, "application/json", std::move(*body), std::move(success), std::move(error),
        std::move(complete));
}

}  // namespace

void DHRequest::post(const std::string& url, const Json& params, Success success, Error error,
                     Complete complete) {
  // Only post logs its parameters here; the same request made through send leaves no such line.
  DHLogger::log("request post: %@", params);
  sendJson("POST", url, params, std::move(success), std::move(error), std::move(complete));
}

void DHRequest::send(const std::string& method, const std::string& url, const Json& params,
                     Success success, Error error, Complete complete) {
  sendJson(method, url, params, std::move(success), std::move(error), std::move(complete));
}

void DHRequest::formdata(const std::string& url, const Json& params, Success success, Error error,
                         Complete complete) {
  // One random string serves both header and body. A multipart delimiter line is two dashes plus
  // the header's boundary value, so the four dashes added to the header have to appear in what
  // DHFormData writes as well.
  const std::string boundary = "WebKitFormBoundary" + DHUtilTool::getRandomString(-1);
  start("POST", url, "multipart/form-data; boundary=----" + boundary,
        DHFormData::initWithNSDictionary(params, boundary), std::move(success), std::move(error),
        std::move(complete));
}

}  // namespace tavelin
