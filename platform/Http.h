// The process's HTTP client: sends one request (method, URL, headers, body) and reports the
// body bytes, the response (status and headers) or a transport error.
//
// Threads: send() and dispatch() from any thread; they return at once. Requests run on the
// client's own thread and their completions are called there, one at a time; several requests
// may be in flight together. Ownership: the shared client lives until the process ends;
// completions still pending then are dropped.
//
// https:// verifies the server's certificate chain against the system trust store (plus an
// optional extra CA file) and its host name; verification cannot be switched off. Only http
// and https URLs are fetched, redirects included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Export.h"

namespace platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct DHKIT_EXPORT HttpRequest {
  std::string method = "GET";
  std::string url;  // already percent-encoded
  HttpHeaders headers;
  std::vector<uint8_t> body;
};

struct DHKIT_EXPORT HttpResponse {
  int64_t statusCode = 0;
  HttpHeaders headers;  // of the final response, in arrival order
  std::string url;      // the final URL, after redirects
  // The first header of that name (ASCII case-insensitive), or absent.
  std::optional<std::string> header(const std::string& name) const;
  std::string description() const;
};

// A transport failure, coded like the platform's URL-loading errors (for example -1004 could
// not connect, -1003 host not found, -1001 timed out, -1202 untrusted certificate).
struct DHKIT_EXPORT HttpError {
  static constexpr int64_t kUnknown = -1;
  static constexpr int64_t kBadURL = -1000;
  static constexpr int64_t kTimedOut = -1001;
  static constexpr int64_t kUnsupportedURL = -1002;
  static constexpr int64_t kCannotFindHost = -1003;
  static constexpr int64_t kCannotConnectToHost = -1004;
  static constexpr int64_t kNetworkConnectionLost = -1005;
  static constexpr int64_t kHTTPTooManyRedirects = -1007;
  static constexpr int64_t kBadServerResponse = -1011;
  static constexpr int64_t kSecureConnectionFailed = -1200;
  static constexpr int64_t kServerCertificateUntrusted = -1202;
  int64_t code = kUnknown;
  std::string message;
};

// Exactly one of (body with response) or error is present.
using HttpCompletion =
    std::function<void(std::optional<std::vector<uint8_t>> body,
                       std::optional<HttpResponse> response, std::optional<HttpError> error)>;

class DHKIT_EXPORT HttpClient {
 public:
  virtual ~HttpClient() = default;

  // The process-wide client (the curl backend unless another was installed first).
  static std::shared_ptr<HttpClient> shared();
  static void setShared(std::shared_ptr<HttpClient> client);

  virtual void send(HttpRequest request, HttpCompletion completion) = 0;
  // Runs `task` on the client's thread, in order with completions.
  virtual void dispatch(std::function<void()> task) = 0;
  // Trusts the certificates in this PEM file besides the system's (empty: none). Applies to
  // requests sent afterwards.
  virtual void setExtraCaFile(std::string path) = 0;
};

}  // namespace platform
