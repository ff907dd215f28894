// The headless web view: a web view without a script engine or a screen. It really loads the
// page (an HTTP GET of the request's URL, http:// and https:// only, on a worker thread of its
// own, with the certificate chain and host name verified for https://), and reports the
// navigation as an engine would: a load that gets no response (refused connection, unknown
// host, timeout, TLS failure) is a provisional failure; any HTTP response, whatever its status,
// commits and then finishes; a transfer that breaks after data arrived commits and then fails.
// HTML text loads at once (start, commit and finish, each posted).
//
// It runs no script: every evaluated script is kept, in order, for tests and for the sample
// host app to show, and its completion gets no result and no error. A test or the host app
// posts a value to a named script message handler as the page would, with postScriptMessage().
//
// Threads: main thread only, except postScriptMessage() (any thread). Callbacks and messages
// are posted to the run loop that was RunLoop::main() when the call was made.
// Ownership: std::shared_ptr like every view. The worker thread is started by the first URL
// load and joined by the destructor, which abandons a transfer in progress at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/WebView.h"

namespace platform::headless {

class HeadlessWebView : public WebView {
 public:
  // Largest page body accepted; a bigger one fails the load (kDataLengthExceedsMaximum).
  static constexpr size_t kMaxPageSize = 32u << 20;

  static std::shared_ptr<HeadlessWebView> create(
      const Rect& frame, std::shared_ptr<WebViewConfiguration> configuration = nullptr);
  // A PEM file of CA certificates that https:// pages may also chain to, for every headless
  // web view of the process (empty: the system trust store only). Any thread; applies to loads
  // started afterwards.
  static void setExtraCaFile(std::string path);

  struct Passkey {
   private:
    Passkey() = default;
    friend class HeadlessWebView;
  };
  HeadlessWebView(Passkey, const Rect& frame, std::shared_ptr<WebViewConfiguration> configuration);
  ~HeadlessWebView() override;

  // --- WebView
  std::shared_ptr<ScrollView> scrollView() const override { return scrollView_; }
  Navigation loadRequest(const URLRequest& request) override;
  Navigation loadHTMLString(const std::string& html, const std::string& baseURL) override;
  void evaluateJavaScript(const std::string& script, EvaluateCompletion completion = {}) override;
  std::string url() const override { return url_; }
  void setFrame(const Rect& frame) override;

  // --- For tests and the host app.
  // The scripts evaluated lately, oldest first: at most kScriptHistoryCount of them, and the
  // older ones only while all together stay within kScriptHistoryBytes (the newest is always
  // kept). Older scripts are forgotten, so a page fed without end holds bounded memory.
  static constexpr size_t kScriptHistoryCount = 1024;
  static constexpr size_t kScriptHistoryBytes = 1u << 20;
  const std::vector<std::string>& evaluatedScripts() const { return scripts_; }
  void clearEvaluatedScripts() {
    scripts_.clear();
    scriptBytes_ = 0;
  }
  // Called synchronously with each script as it is evaluated; empty clears it.
  void setScriptObserver(std::function<void(const std::string& script)> observer) {
    scriptObserver_ = std::move(observer);
  }
  // The URL requests loaded lately (at most kRequestHistoryCount), oldest first.
  static constexpr size_t kRequestHistoryCount = 64;
  const std::vector<URLRequest>& requests() const { return requests_; }
  // Posts `body` to the handler registered under `name`, as the page would. Delivered on the
  // main run loop, only when a handler of that name is registered at delivery. Any thread.
  void postScriptMessage(const std::string& name, nlohmann::json body);
  // The current page: the HTML text given, or the body and HTTP status of the last response
  // (status 0 for HTML text and before any response).
  const std::string& pageContent() const { return content_; }
  long statusCode() const { return status_; }

 private:
  class Fetcher;
  struct FetchResult;

  Navigation begin(std::string url);
  void postStage(Navigation navigation, std::function<void(HeadlessWebView&)> stage);
  void fetched(Navigation navigation, FetchResult result);
  bool isCurrent(Navigation navigation) const { return navigation == current_; }

  std::shared_ptr<ScrollView> scrollView_;
  std::unique_ptr<Fetcher> fetcher_;  // started by the first URL load
  Navigation current_ = 0;
  Navigation nextNavigation_ = 1;
  std::string url_;
  std::string content_;
  long status_ = 0;
  std::vector<std::string> scripts_;
  size_t scriptBytes_ = 0;  // the sizes of scripts_ added up
  std::vector<URLRequest> requests_;
  std::function<void(const std::string&)> scriptObserver_;
};

}  // namespace platform::headless
