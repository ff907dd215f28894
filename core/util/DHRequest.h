// One HTTP request with a JSON or multipart form-data body, reported through three callbacks.
// Stateless; class-level operations only.
//
// Each operation percent-encodes the whole url with the characters a URL query allows
// (letters, digits and - . _ ~ ! $ & ' ( ) * + , ; = : @ / ?; everything else, "%" included,
// becomes %XX, so an url that is already encoded is encoded again), hands the request to the
// process's shared HTTP client and returns at once.
//
// Callbacks run on the HTTP client's thread, never on the caller's: `success` (a body arrived;
// text is absent when the body is not UTF-8; HTTP error statuses arrive here too) or `error`
// (a transport failure, or parameters that cannot be written as JSON, in which case no
// request is made), then always `complete`. Any callback may be empty. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/util/DHError.h"
#include "core/util/DHJsonUtil.h"
#include "platform/Export.h"
#include "platform/Http.h"

namespace tavelin {

class DHKIT_EXPORT DHRequest {
 public:
  using Success = std::function<void(const std::optional<std::string>& text,
                                     const platform::HttpResponse& response)>;
  using Error = std::function<void(const std::optional<DHError>& error)>;
  using Complete = std::function<void(const std::optional<std::vector<uint8_t>>& data,
                                      const std::optional<platform::HttpResponse>& response,
                                      const std::optional<DHError>& error)>;

  // The domain and code of the error for parameters that cannot be written as JSON.
  static constexpr const char* kInvalidParamsDomain = "NSCocoaErrorDomain";
  static constexpr int64_t kInvalidParamsCode = 3852;

  // POST with Content-Type application/json and params as pretty-printed JSON; logs
  // "request post: <params>" first.
  static void post(const std::string& url, const Json& params, Success success, Error error,
                   Complete complete);
  // The same with the given method and without the log line.
  static void send(const std::string& method, const std::string& url, const Json& params,
                   Success success, Error error, Complete complete);
  // POST of DHFormData's multipart body for params (string and binary values), with a fresh
  // boundary "WebKitFormBoundary" + 15 random characters.
  static void formdata(const std::string& url, const Json& params, Success success, Error error,
                       Complete complete);
};

}  // namespace tavelin
