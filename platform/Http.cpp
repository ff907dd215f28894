#include "platform/Http.h"

#include <mutex>

#include "platform/net/CurlHttpClient.h"

namespace platform {
namespace {
std::mutex gMutex;
std::shared_ptr<HttpClient> gShared;

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return std::nullopt;
}

std::string HttpResponse::description() const {
  std::string text =
      "<HTTPResponse " + url + "> { Status Code: " + std::to_string(statusCode) + ", Headers {";
  for (size_t i = 0; i < headers.size(); ++i) {
    text += (i ? ", " : " ") + headers[i].first + ": " + headers[i].second;
  }
  return text + " } }";
}

std::shared_ptr<HttpClient> HttpClient::shared() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gShared) gShared = net::CurlHttpClient::create();
  return gShared;
}

void HttpClient::setShared(std::shared_ptr<HttpClient> client) {
  std::lock_guard<std::mutex> lock(gMutex);
  gShared = std::move(client);
}

}  // namespace platform
