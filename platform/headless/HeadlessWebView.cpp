/*
 * Loads a page with one libcurl GET on a worker thread and replays the outcome as navigation
 * callbacks on the main run loop. A load takes a fresh navigation number, hands a transfer to the
 * fetcher and returns; the worker gathers the body and posts the result back, where it becomes a
 * commit, a finish or a failure. Stages and results carry their number and are dropped once a
 * newer load has begun, so a late answer cannot touch the current page.
 */
#include "platform/headless/HeadlessWebView.h"

#include <curl/curl.h>

#include <cassert>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/RunLoop.h"
#include "platform/net/CurlHttpClient.h"

#define DH_ASSERT_MAIN_THREAD() assert(::platform::RunLoop::isMainThread())

namespace platform::headless {

// Travels by move from the worker to fetched(). gotData separates a transfer that broke after some
// body arrived, which still commits, from one that brought nothing; tooBig tells write()'s own
// abort from other write errors.
struct HeadlessWebView::FetchResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  bool tooBig = false;
  bool gotData = false;
  std::string body;
  std::string error;
};

namespace {

// The extra CA file of every headless web view; set by the host, read as loads start.
struct ExtraCa {
  std::mutex mutex;
  std::string path;
};
// Allocated once and never deleted, so the mutex stays usable by threads that still run while
// static objects are destroyed at exit.
ExtraCa& extraCa() {
  static ExtraCa* const ca = new ExtraCa();
  return *ca;
}

// A code with no case stays kUnknown. CURLE_WRITE_ERROR says only that the data could not be
// taken, so tooBig has to confirm the reason.
WebViewError errorFor(CURLcode code, bool tooBig, const std::string& text) {
  int64_t c = WebViewError::kUnknown;
  switch (code) {
    case CURLE_URL_MALFORMAT:
      c = WebViewError::kBadURL;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      c = WebViewError::kUnsupportedURL;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      c = WebViewError::kCannotFindHost;
      break;
    case CURLE_COULDNT_CONNECT:
      c = WebViewError::kCannotConnectToHost;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      c = WebViewError::kTimedOut;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      c = WebViewError::kHTTPTooManyRedirects;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      c = WebViewError::kNetworkConnectionLost;
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING:
      c = WebViewError::kBadServerResponse;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      c = WebViewError::kServerCertificateUntrusted;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      c = WebViewError::kSecureConnectionFailed;
      break;
    case CURLE_WRITE_ERROR:
      if (tooBig) c = WebViewError::kDataLengthExceedsMaximum;
      break;
    default:
      break;
  }
  std::string description = text.empty() ? curl_easy_strerror(code) : text;
  if (tooBig) description = "the page is larger than the web view accepts";
  return WebViewError{c, description};
}

}  // namespace

// One worker thread that runs HTTP GETs with libcurl's multi interface. start() and cancelAll()
// are called on the main thread; a transfer's completion runs on the worker thread. The
// destructor wakes the worker, which drops every transfer without completing it, and joins it.
class HeadlessWebView::Fetcher {
 public:
  using Done = std::function<void(FetchResult)>;

  // The thread starts in the body, when every member exists: thread_ is declared before mutex_ and
  // the lists that run() uses, so the initializer list would be too early.
  Fetcher() {
    net::CurlHttpClient::globalInit();
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
  }

  ~Fetcher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    curl_multi_wakeup(multi_);
    // After the join no other thread touches the lists, so they need no lock. Active handles must
    // leave the multi handle before cleanup; incoming ones were never added to it.
    thread_.join();
    for (auto* t : active_) {
      curl_multi_remove_handle(multi_, t->easy);
      drop(t);
    }
    for (auto* t : incoming_) drop(t);
    curl_multi_cleanup(multi_);
  }

  // Abandons every transfer not yet completed (their completions never run), then starts one.
  void start(const URLRequest& request, Done done) {
    auto* t = new Transfer;
    t->done = std::move(done);
    t->easy = curl_easy_init();
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    {
      std::lock_guard<std::mutex> lock(extraCa().mutex);
      // The bundle file is replaced; the system's certificate directory stays trusted.
      if (!extraCa().path.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, extraCa().path.c_str());
    }
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Mozilla/5.0 (X11; Linux) HeadlessWebView/1.0");
    // The request's timeout is an idle limit: for connecting, and for a transfer that stalls.
    double seconds = request.timeoutInterval > 0 ? request.timeoutInterval : 60.0;
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(seconds * 1000));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // This option takes whole seconds and 0 would turn it off, hence the rounding up: 2.5 s gives
    // 2500 ms to connect and 3 s of stalling; 0.4 s gives 1, not 0.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(seconds)));
    if (request.cachePolicy == URLRequestCachePolicy::ReloadIgnoringLocalCacheData) {
      t->headers = curl_slist_append(t->headers, "Cache-Control: no-cache");
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Fetcher::write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the same lock as the new entry, so the worker drops its active transfers before
      // it takes this one. If A is still incoming when B starts, A is freed here and never reaches
      // the network.
      cancel_ = true;
      for (auto* old : incoming_) drop(old);
      incoming_.clear();
      incoming_.push_back(t);
    }
    curl_multi_wakeup(multi_);
  }

  void cancelAll() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancel_ = true;
      for (auto* old : incoming_) drop(old);
      incoming_.clear();
    }
    curl_multi_wakeup(multi_);
  }

 private:
  // libcurl holds raw pointers to this object (private data, error buffer, write target), so it
  // must stay at one address until its handle is cleaned up.
  struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    Done done;
    FetchResult result;
    char errorBuffer[CURL_ERROR_SIZE] = {};
  };

  // Runs on the worker, inside curl_multi_perform(). A body of exactly kMaxPageSize passes and one
  // byte more fails; what arrived before stays in the result, so fetched() commits the partial
  // page and then reports the failure.
  static size_t write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->result.body.size() + n > kMaxPageSize) {
      t->result.tooBig = true;
      return 0;  // fails the transfer with CURLE_WRITE_ERROR
    }
    t->result.gotData = true;
    t->result.body.append(data, n);
    return n;
  }

  // The handle must be out of the multi handle by now. It is cleaned up first because it still
  // refers to the header list and the error buffer.
  static void drop(Transfer* t) {
    curl_easy_cleanup(t->easy);
    curl_slist_free_all(t->headers);
    delete t;
  }

  void run() {
    for (;;) {
      std::vector<Transfer*> added;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (quit_) return;
        if (cancel_) {
          for (auto* t : active_) {
            curl_multi_remove_handle(multi_, t->easy);
            drop(t);
          }
          active_.clear();
          cancel_ = false;
        }
        // Taken after the cancellation, so the transfer that start() queued along with it
        // survives.
        added.swap(incoming_);
      }
      for (auto* t : added) {
        curl_multi_add_handle(multi_, t->easy);
        active_.push_back(t);
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        // msg is invalid once the handle is removed, so its result is copied first.
        t->result.code = msg->data.result;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->result.status);
        t->result.error = t->errorBuffer;
        curl_multi_remove_handle(multi_, t->easy);
        std::erase(active_, t);
        // Both are moved out because drop() deletes the Transfer that holds them. The completion
        // then runs without the lock.
        auto done = std::move(t->done);
        auto result = std::move(t->result);
        drop(t);
        done(std::move(result));
      }
      // Sleeps for at most a second, less if a socket or libcurl timer needs service. A wakeup
      // sent before the poll begins makes it return at once, so a start() just after the lock was
      // released is not missed.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  bool quit_ = false;
  // Asks the worker to drop active_, which the main thread must not touch itself.
  bool cancel_ = false;
  std::vector<Transfer*> incoming_;  // guarded by mutex_
  std::vector<Transfer*> active_;    // worker thread only (and the destructor after the join)
};

void HeadlessWebView::setExtraCaFile(std::string path) {
  std::lock_guard<std::mutex> lock(extraCa().mutex);
  extraCa().path = std::move(path);
}

std::shared_ptr<HeadlessWebView> HeadlessWebView::create(
    const Rect& frame, std::shared_ptr<WebViewConfiguration> configuration) {
  auto view = std::make_shared<HeadlessWebView>(Passkey{}, frame, std::move(configuration));
  view->addSubview(view->scrollView_);
  return view;
}

HeadlessWebView::HeadlessWebView(Passkey, const Rect& frame,
                                 std::shared_ptr<WebViewConfiguration> configuration)
    : WebView(frame, std::move(configuration)),
      scrollView_(ScrollView::create(Rect{0, 0, frame.width(), frame.height()})) {}

// Defined where Fetcher is a complete type, which its unique_ptr needs to delete it; that deletion
// joins the worker.
HeadlessWebView::~HeadlessWebView() = default;

void HeadlessWebView::setFrame(const Rect& frame) {
  WebView::setFrame(frame);
  Rect inner = scrollView_->frame();
  inner.size = frame.size;
  scrollView_->setFrame(inner);
}

Navigation HeadlessWebView::begin(std::string url) {
  DH_ASSERT_MAIN_THREAD();
  if (fetcher_) fetcher_->cancelAll();
  // Makes everything tagged with an earlier number stale: with load 1 pending, load 2 sets
  // current_ to 2 and the stages of load 1 are skipped. Numbers start at 1, so the initial 0
  // matches no load.
  current_ = nextNavigation_++;
  url_ = std::move(url);
  content_.clear();
  status_ = 0;
  postStage(current_, [](HeadlessWebView& self) {
    if (auto d = self.navigationDelegate()) d->didStartProvisionalNavigation(self, self.current_);
  });
  return current_;
}

void HeadlessWebView::postStage(Navigation navigation,
                                std::function<void(HeadlessWebView&)> stage) {
  std::weak_ptr<HeadlessWebView> weak =
      std::static_pointer_cast<HeadlessWebView>(shared_from_this());
  RunLoop::main()->post([weak, navigation, stage = std::move(stage)] {
    auto self = weak.lock();  // alive for the whole callback
    if (self && self->isCurrent(navigation)) stage(*self);
  });
}

Navigation HeadlessWebView::loadRequest(const URLRequest& request) {
  requests_.push_back(request);
  // Removing half at once keeps erasing rare: the 65th request drops 32 and leaves 33.
  if (requests_.size() > kRequestHistoryCount) {
    requests_.erase(requests_.begin(),
                    requests_.begin() + static_cast<std::ptrdiff_t>(kRequestHistoryCount / 2));
  }
  Navigation navigation = begin(request.url);
  if (request.cachePolicy == URLRequestCachePolicy::ReturnCacheDataDontLoad) {
    // There is no cache, and this policy forbids the network.
    postStage(navigation, [](HeadlessWebView& self) {
      if (auto d = self.navigationDelegate()) {
        d->didFailProvisionalNavigation(
            self, self.current_,
            WebViewError{WebViewError::kResourceUnavailable, "no cached page to show"});
      }
    });
    return navigation;
  }
  if (!fetcher_) fetcher_ = std::make_unique<Fetcher>();
  std::weak_ptr<HeadlessWebView> weak =
      std::static_pointer_cast<HeadlessWebView>(shared_from_this());
  auto loop = RunLoop::main();
  // Runs on the worker, which only forwards the weak pointer. Locking it there could make the
  // worker release the last reference, and the view's destructor would then join its own thread.
  fetcher_->start(request, [weak, loop, navigation](FetchResult result) {
    loop->post([weak, navigation, result = std::move(result)]() mutable {
      if (auto self = weak.lock()) self->fetched(navigation, std::move(result));
    });
  });
  return navigation;
}

// A 404 or an empty 204 commits and finishes; a refused connection fails provisionally; a transfer
// that breaks after 1000 bytes commits those and then fails.
void HeadlessWebView::fetched(Navigation navigation, FetchResult result) {
  if (!isCurrent(navigation)) return;
  auto self = std::static_pointer_cast<HeadlessWebView>(shared_from_this());
  bool responded = result.code == CURLE_OK && result.status > 0;
  if (!responded && !result.gotData) {
    auto error = errorFor(result.code, result.tooBig, result.error);
    if (auto d = navigationDelegate()) d->didFailProvisionalNavigation(*this, navigation, error);
    return;
  }
  status_ = result.status;
  content_ = std::move(result.body);
  if (auto d = navigationDelegate()) d->didCommitNavigation(*this, navigation);
  if (!isCurrent(navigation)) return;  // the delegate started another load
  if (responded) {
    if (auto d = navigationDelegate()) d->didFinishNavigation(*this, navigation);
  } else {
    auto error = errorFor(result.code, result.tooBig, result.error);
    if (auto d = navigationDelegate()) d->didFailNavigation(*this, navigation, error);
  }
}

Navigation HeadlessWebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
  Navigation navigation = begin(baseURL.empty() ? "about:blank" : baseURL);
  // The text becomes the page only at commit; until then pageContent() is empty, as begin() left
  // it. If the commit callback starts another load, the finish stage is stale and skipped.
  postStage(navigation, [html](HeadlessWebView& self) {
    self.content_ = html;
    if (auto d = self.navigationDelegate()) d->didCommitNavigation(self, self.current_);
  });
  postStage(navigation, [](HeadlessWebView& self) {
    if (auto d = self.navigationDelegate()) d->didFinishNavigation(self, self.current_);
  });
  return navigation;
}

void HeadlessWebView::evaluateJavaScript(const std::string& script, EvaluateCompletion completion) {
  DH_ASSERT_MAIN_THREAD();
  scripts_.push_back(script);
  scriptBytes_ += script.size();
  if (scripts_.size() > kScriptHistoryCount || scriptBytes_ > kScriptHistoryBytes) {
    // Forget the oldest, down to half the limits, so that trimming is rare.
    size_t drop = 0;
    // 1025 short scripts lose the first 513 and keep 512. Two of 600 KiB exceed the 1 MiB limit
    // and the second stays, though it is above half: the loop stops at the newest.
    while (drop + 1 < scripts_.size() && (scripts_.size() - drop > kScriptHistoryCount / 2 ||
                                          scriptBytes_ > kScriptHistoryBytes / 2)) {
      scriptBytes_ -= scripts_[drop].size();
      ++drop;
    }
    scripts_.erase(scripts_.begin(), scripts_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (scriptObserver_) {
    auto observer = scriptObserver_;  // may replace itself
    // Passes the caller's string, not scripts_.back(), which the observer could invalidate by
    // clearing the list or evaluating another script.
    observer(script);
  }
  if (completion) {
    // Posted, so the completion never runs inside this call; it does not refer to the view and
    // runs even if that is gone by then.
    RunLoop::main()->post(
        [completion = std::move(completion)] { completion(std::nullopt, std::nullopt); });
  }
}

void HeadlessWebView::postScriptMessage(const std::string& name, nlohmann::json body) {
  std::weak_ptr<HeadlessWebView> weak =
      std::static_pointer_cast<HeadlessWebView>(shared_from_this());
  RunLoop::main()->post([weak, name, body = std::move(body)] {
    auto self = weak.lock();
    if (!self) return;
    auto controller = self->configuration()->userContentController;
    if (controller) controller->deliver(ScriptMessage{name, body});
  });
}

}  // namespace platform::headless
