#include "platform/Http.h"

#include <mutex>

#include "platform/Backend.h"

namespace platform {
namespace {
// The shared client must stop its thread before the TLS library's exit handler frees the
// library: the thread's own TLS state is released when it ends. The network backend initialises
// that library when it registers, before this holder is made, which puts the holder's
// destructor ahead of that handler.
struct SharedClient {
  std::mutex mutex;
  std::shared_ptr<HttpClient> client;
};
SharedClient& sharedClient() {
  static SharedClient holder;
  return holder;
}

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
  auto make = Backend::network().httpClient;
  auto& holder = sharedClient();
  std::lock_guard<std::mutex> lock(holder.mutex);
  if (!holder.client && make) holder.client = make();
  return holder.client;
}

void HttpClient::setShared(std::shared_ptr<HttpClient> client) {
  auto& holder = sharedClient();
  std::shared_ptr<HttpClient> previous;
  std::lock_guard<std::mutex> lock(holder.mutex);
  previous.swap(holder.client);
  holder.client = std::move(client);
}

}  // namespace platform
