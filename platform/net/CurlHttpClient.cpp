/*
 * Runs HTTP requests concurrently on one libcurl multi handle. Callers on other threads only queue
 * transfers and tasks under a mutex and wake the client thread, which takes both queues, starts
 * the transfers, runs the tasks, drives libcurl and then sleeps until there is socket activity or
 * another wake-up. A transfer is owned by the queue, then by the active map, and is destroyed once
 * its completion has been called. Completions and tasks run without the mutex held, so they may
 * queue further work.
 */
#include "platform/net/CurlHttpClient.h"

#include <curl/curl.h>
#include <pthread.h>

#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace platform::net {
namespace {

// The platform's default: give up on a request that has been idle this long.
constexpr long kIdleTimeoutSeconds = 60;
constexpr long kMaxRedirects = 16;

// Folds libcurl's result codes into the HttpError codes; several causes can share one, and a code
// not listed becomes kUnknown. An HTTP status such as 404 is not an error here, as finish() passes
// it on as a normal response.
int64_t errorCode(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return HttpError::kBadURL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::kUnsupportedURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::kCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return HttpError::kCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::kTimedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return HttpError::kNetworkConnectionLost;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError::kHTTPTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpError::kBadServerResponse;
    case CURLE_PEER_FAILED_VERIFICATION:
      return HttpError::kServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return HttpError::kSecureConnectionFailed;
    default:
      return HttpError::kUnknown;
  }
}

// One request with everything libcurl points into while it runs: the body, the header list and the
// error buffer. It must stay at one address until its easy handle is gone, hence the unique_ptr
// that is moved around instead of the object.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpRequest request;
  HttpCompletion completion;
  std::vector<uint8_t> received;
  HttpResponse response;
  char errorText[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    // The easy handle goes first because it still refers to the header list.
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->received.insert(t->received.end(), data, data + size * count);
  // Any other count would make libcurl abort the transfer with a write error.
  return size * count;
}

// Keeps the headers of the last response only (a redirect or an interim 100 starts anew).
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Each response starts with a status line, so this drops the headers of the one before it.
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    // "Content-Type: text/html" is stored as the name "Content-Type" and the value "text/html". A
    // repeated header gives one entry per line, in order of arrival.
    std::string value = line.substr(colon + 1);
    const auto start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? "" : value.substr(start);
    t->response.headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

class Client final : public HttpClient {
 public:
  Client() {
    // libcurl counts these calls, and the destructor gives this one back. The count taken by
    // globalInit() is never returned, so destroying a client does not shut the library down.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // Started last, since run() uses multi_ at once.
    thread_ = std::thread([this] { run(); });
  }

  ~Client() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    // Cuts the poll short so that the thread sees stop_ without waiting out its timeout.
    curl_multi_wakeup(multi_);
    thread_.join();
    // The thread has been joined, so active_ can be touched here. Handles must leave the multi
    // handle before clear() frees them.
    for (auto& [easy, transfer] : active_) curl_multi_remove_handle(multi_, easy);
    active_.clear();
    curl_multi_cleanup(multi_);
    curl_global_cleanup();
  }

  void send(HttpRequest request, HttpCompletion completion) override {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->completion = std::move(completion);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Once the client is stopping, the request is dropped and its completion is not called.
      if (stop_) return;
      newTransfers_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  void dispatch(std::function<void()> task) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      tasks_.push_back(std::move(task));
    }
    curl_multi_wakeup(multi_);
  }

  void setExtraCaFile(std::string path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    caFile_ = std::move(path);
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "HttpClient");
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      std::deque<std::function<void()>> tasks;
      std::string caFile;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        // Swapping keeps the lock short. The CA path is copied under the same lock, so a path set
        // before a send() applies to that request.
        fresh.swap(newTransfers_);
        tasks.swap(tasks_);
        caFile = caFile_;
      }
      for (auto& t : fresh) begin(std::move(t), caFile);
      for (auto& task : tasks) task();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        // Both arguments are read before finish() removes the handle, which invalidates msg.
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      // Sleeps for at most a second. A wake-up sent before this call still counts and makes it
      // return at once, so work queued during this turn is not left waiting.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void begin(std::unique_ptr<Transfer> t, const std::string& caFile) {
    CURL* easy = curl_easy_init();
    if (!easy) {
      t->completion(std::nullopt, std::nullopt,
                    HttpError{HttpError::kUnknown, "could not create a transfer"});
      return;
    }
    t->easy = easy;
    const HttpRequest& r = t->request;
    curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kIdleTimeoutSeconds);
    // Less than 1 byte per second for 60 seconds ends the transfer as timed out. There is no limit
    // on total time, so a long download may run on while data flows.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kIdleTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorText);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());

    if (r.method == "GET" && r.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      // libcurl does not copy the body; it reads it from t->request. The explicit size lets the
      // body contain zero bytes.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
      // A PUT, for example, is sent as a POST with only the method name replaced.
      if (r.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    for (const auto& [name, value] : r.headers) {
      t->headers = curl_slist_append(t->headers, (name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip for large bodies.
    t->headers = curl_slist_append(t->headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);

    // On failure t is still owned here, so returning frees the handle and the headers.
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      t->completion(std::nullopt, std::nullopt,
                    HttpError{HttpError::kUnknown, "could not start the transfer"});
      return;
    }
    active_.emplace(easy, std::move(t));
  }

  void finish(CURL* easy, CURLcode result) {
    curl_multi_remove_handle(multi_, easy);
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    // Taken out of the map before the completion runs; the transfer is freed on return.
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    if (result != CURLE_OK) {
      std::string message = curl_easy_strerror(result);
      if (t->errorText[0]) message += ": " + std::string(t->errorText);
      t->completion(std::nullopt, std::nullopt, HttpError{errorCode(result), message});
      return;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    t->response.statusCode = status;
    // The address after any redirects, which can differ from the one requested.
    t->response.url = url ? url : t->request.url;
    t->completion(std::move(t->received), std::move(t->response), std::nullopt);
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  bool stop_ = false;
  std::deque<std::unique_ptr<Transfer>> newTransfers_;
  std::deque<std::function<void()>> tasks_;
  std::string caFile_;
  std::map<CURL*, std::unique_ptr<Transfer>> active_;  // client thread only
  std::thread thread_;
};

}  // namespace

std::shared_ptr<HttpClient> CurlHttpClient::create() { return std::make_shared<Client>(); }

void CurlHttpClient::globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace platform::net
