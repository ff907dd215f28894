// The platform's embedded web view: a view that shows one web page, loads it from a URL request
// or from HTML text, evaluates script in it, reports each navigation to a listener and lets the
// page post values to native script message handlers registered by name.
//
//   auto config = platform::WebViewConfiguration::create();
//   config->allowsInlineMediaPlayback = true;
//   config->userContentController->addScriptMessageHandler(handler, "postMessage");
//   auto web = platform::WebViewFactory::create(bounds, config);
//   web->setNavigationDelegate(weak_from_this());
//   parent->addSubview(web);
//   web->loadRequest(platform::URLRequest{"https://example.org/page", {}, 10.0});
//   web->evaluateJavaScript("handleMessageReceived({})");
//
// The web view is a View: its layer's zPosition, its background colour and opacity work as for
// any view (clear and non-opaque lets the content behind show through the page's transparent
// areas). Its page scrolls in scrollView(), whose content offset is the page's scroll position.
//
// Threads: main thread only. Navigation callbacks, script messages and evaluation completions
// are delivered on the main run loop (RunLoop::main()), never inside the call that caused them.
//
// Ownership: web views are owned by std::shared_ptr like every view. The web view keeps its
// configuration (shared with whoever created it; changes after creation may have no effect).
// The navigation delegate and scroll delegate are held weakly. The content controller holds
// its script message handlers strongly until they are removed.
//
// Web views are made through WebViewFactory: by the platform backend in use (Backend.h), or by
// a creator a test installs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Export.h"
#include "platform/Geometry.h"
#include "platform/View.h"

namespace platform {

class WebView;
class UserContentController;

// Why a load or a script evaluation failed: a code and a readable description.
struct DHKIT_EXPORT WebViewError {
  // Load failures use the codes of the platform's URL-loading error domain.
  static constexpr int64_t kUnknown = -1;
  static constexpr int64_t kCancelled = -999;
  static constexpr int64_t kBadURL = -1000;
  static constexpr int64_t kTimedOut = -1001;
  static constexpr int64_t kUnsupportedURL = -1002;
  static constexpr int64_t kCannotFindHost = -1003;
  static constexpr int64_t kCannotConnectToHost = -1004;
  static constexpr int64_t kNetworkConnectionLost = -1005;
  static constexpr int64_t kHTTPTooManyRedirects = -1007;
  static constexpr int64_t kResourceUnavailable = -1008;
  static constexpr int64_t kBadServerResponse = -1011;
  static constexpr int64_t kDataLengthExceedsMaximum = -1103;
  static constexpr int64_t kSecureConnectionFailed = -1200;
  static constexpr int64_t kServerCertificateUntrusted = -1202;
  // Script evaluation: the script threw, or its result cannot be turned into a JSON value.
  static constexpr int64_t kJavaScriptExceptionOccurred = 4;
  static constexpr int64_t kJavaScriptResultTypeIsUnsupported = 5;

  int64_t code = kUnknown;
  std::string description;

  bool operator==(const WebViewError&) const = default;
};

// How a request may use cached responses.
enum class URLRequestCachePolicy {
  UseProtocolCachePolicy = 0,  // whatever the protocol's caching rules allow
  ReloadIgnoringLocalCacheData = 1,
  ReturnCacheDataElseLoad = 2,
  ReturnCacheDataDontLoad = 3,
};

struct DHKIT_EXPORT URLRequest {
  std::string url;
  URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
  // Seconds a load may stay idle (connecting, or waiting for data) before it fails with
  // kTimedOut.
  double timeoutInterval = 60.0;
};

// Media types that need a user gesture before they play (a bit set).
enum class AudiovisualMediaTypes : uint32_t { None = 0, Audio = 1, Video = 2, All = 3 };

// A value the page posted to a named handler. The body is a JSON value of any type (text,
// number, boolean, null, array or object), as the page posted it.
struct DHKIT_EXPORT ScriptMessage {
  std::string name;
  nlohmann::json body;
};

// Receives the values the page posts to the name it was registered under. Main thread.
class DHKIT_EXPORT ScriptMessageHandler {
 public:
  virtual ~ScriptMessageHandler() = default;
  virtual void didReceiveScriptMessage(UserContentController& controller,
                                       const ScriptMessage& message) = 0;
};

// Told when handlers come and go, so an engine can expose or withdraw the page-side entry
// point (window.webkit.messageHandlers.<name>). Main thread.
class DHKIT_EXPORT UserContentControllerObserver {
 public:
  virtual ~UserContentControllerObserver() = default;
  virtual void scriptMessageHandlerAdded(UserContentController& /*controller*/,
                                         const std::string& /*name*/) {}
  virtual void scriptMessageHandlerRemoved(UserContentController& /*controller*/,
                                           const std::string& /*name*/) {}
};

// The named script message handlers of a configuration. Main thread only.
class DHKIT_EXPORT UserContentController {
 public:
  static std::shared_ptr<UserContentController> create();

  // Registers `handler` under `name` and holds it strongly. False (and nothing changed) when
  // the handler is null or the name is taken.
  bool addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler,
                               const std::string& name);
  // Unknown names are ignored.
  void removeScriptMessageHandlerForName(const std::string& name);
  void removeAllScriptMessageHandlers();

  std::shared_ptr<ScriptMessageHandler> handlerForName(const std::string& name) const;
  // Registered names, sorted.
  std::vector<std::string> handlerNames() const;

  // For backends: hands a value the page posted to the handler registered under its name at
  // this moment. False when there is none (the value is dropped).
  bool deliver(const ScriptMessage& message);

  // Observers are held weakly; an expired one is dropped.
  void addObserver(std::weak_ptr<UserContentControllerObserver> observer);

 private:
  std::vector<std::shared_ptr<UserContentControllerObserver>> liveObservers();

  std::map<std::string, std::shared_ptr<ScriptMessageHandler>> handlers_;
  std::vector<std::weak_ptr<UserContentControllerObserver>> observers_;
};

// What a web view is created with. Plain fields, read when the web view is created.
class DHKIT_EXPORT WebViewConfiguration {
 public:
  static std::shared_ptr<WebViewConfiguration> create();

  // Videos play inside the page rather than full screen.
  bool allowsInlineMediaPlayback = false;
  // Media types that need a user gesture before they play.
  AudiovisualMediaTypes mediaTypesRequiringUserActionForPlayback = AudiovisualMediaTypes::All;
  // The older single switch for the same (any media needs a gesture).
  bool mediaPlaybackRequiresUserAction = true;
  // A controller of its own unless replaced; never null when a web view is created with it.
  std::shared_ptr<UserContentController> userContentController = UserContentController::create();
};

// Identifies one navigation (one load) of a web view; never 0.
using Navigation = uint64_t;

// Receives the stages of each navigation, on the main thread. Every callback is optional.
// A navigation starts provisionally, then either fails provisionally (nothing of the new page
// arrived) or commits (the response arrived) and then finishes or fails. A navigation that a
// newer load replaces may end without further callbacks.
class DHKIT_EXPORT WebViewNavigationDelegate {
 public:
  virtual ~WebViewNavigationDelegate() = default;
  virtual void didStartProvisionalNavigation(WebView& /*webView*/, Navigation /*navigation*/) {}
  virtual void didCommitNavigation(WebView& /*webView*/, Navigation /*navigation*/) {}
  virtual void didFinishNavigation(WebView& /*webView*/, Navigation /*navigation*/) {}
  virtual void didFailProvisionalNavigation(WebView& /*webView*/, Navigation /*navigation*/,
                                            const WebViewError& /*error*/) {}
  virtual void didFailNavigation(WebView& /*webView*/, Navigation /*navigation*/,
                                 const WebViewError& /*error*/) {}
};

class ScrollView;

// Told when a scroll view's content offset changes, synchronously. Main thread.
class DHKIT_EXPORT ScrollViewDelegate {
 public:
  virtual ~ScrollViewDelegate() = default;
  virtual void scrollViewDidScroll(ScrollView& /*scrollView*/) {}
};

// How a scroll view adds safe-area insets to its content inset.
enum class ScrollViewContentInsetAdjustmentBehavior { Automatic, ScrollableAxes, Never, Always };

// A view whose content is larger than its bounds and is moved by a content offset (the bounds'
// origin). A web view's page scrolls in one. Main thread only.
class DHKIT_EXPORT ScrollView : public View {
 public:
  static std::shared_ptr<ScrollView> create(const Rect& frame = {});
  explicit ScrollView(const Rect& frame = {}) : View(frame) {}

  // The point of the content shown at the top-left corner of the bounds.
  Point contentOffset() const { return bounds().origin; }
  // Moves the content; tells the delegate when the offset changed.
  virtual void setContentOffset(Point offset);

  Size contentSize() const { return contentSize_; }
  void setContentSize(Size size) { contentSize_ = size; }

  // Whether scrolling past the content's edge bounces back. Default true.
  bool bounces() const { return bounces_; }
  void setBounces(bool bounces) { bounces_ = bounces; }

  ScrollViewContentInsetAdjustmentBehavior contentInsetAdjustmentBehavior() const {
    return insetAdjustment_;
  }
  void setContentInsetAdjustmentBehavior(ScrollViewContentInsetAdjustmentBehavior behavior) {
    insetAdjustment_ = behavior;
  }

  std::shared_ptr<ScrollViewDelegate> delegate() const { return delegate_.lock(); }
  // An empty pointer clears the delegate.
  void setDelegate(std::weak_ptr<ScrollViewDelegate> delegate) { delegate_ = std::move(delegate); }

 private:
  Size contentSize_;
  bool bounces_ = true;
  ScrollViewContentInsetAdjustmentBehavior insetAdjustment_ =
      ScrollViewContentInsetAdjustmentBehavior::Automatic;
  std::weak_ptr<ScrollViewDelegate> delegate_;
};

class DHKIT_EXPORT WebView : public View {
 public:
  // Receives the script's result as a JSON value (absent for undefined or on error) and the
  // error, if any. Called on the main run loop.
  using EvaluateCompletion = std::function<void(const std::optional<nlohmann::json>& result,
                                                const std::optional<WebViewError>& error)>;

  // The configuration the web view was created with; never null.
  const std::shared_ptr<WebViewConfiguration>& configuration() const { return configuration_; }

  std::shared_ptr<WebViewNavigationDelegate> navigationDelegate() const {
    return navigationDelegate_.lock();
  }
  // An empty pointer clears the listener; no further callback reaches the old one.
  void setNavigationDelegate(std::weak_ptr<WebViewNavigationDelegate> delegate) {
    navigationDelegate_ = std::move(delegate);
  }

  // The scroll view the page scrolls in; never null.
  virtual std::shared_ptr<ScrollView> scrollView() const = 0;

  // Starts loading the page of `request`, replacing any load in progress.
  virtual Navigation loadRequest(const URLRequest& request) = 0;
  // Shows `html` as the page; relative references resolve against `baseURL` (may be empty).
  virtual Navigation loadHTMLString(const std::string& html, const std::string& baseURL) = 0;
  // Runs `script` in the page asynchronously; `completion` may be empty.
  virtual void evaluateJavaScript(const std::string& script,
                                  EvaluateCompletion completion = {}) = 0;

  // The URL of the current (or last started) page; empty before any load.
  virtual std::string url() const = 0;

 protected:
  // `configuration` null: a default configuration.
  WebView(const Rect& frame, std::shared_ptr<WebViewConfiguration> configuration);

 private:
  std::shared_ptr<WebViewConfiguration> configuration_;
  std::weak_ptr<WebViewNavigationDelegate> navigationDelegate_;
};

// The process-wide way to make web views. The platform backend in use makes them unless a
// creator has been installed. Main thread.
class DHKIT_EXPORT WebViewFactory {
 public:
  using Creator = std::function<std::shared_ptr<WebView>(
      const Rect& frame, std::shared_ptr<WebViewConfiguration> configuration)>;

  static std::shared_ptr<WebView> create(const Rect& frame,
                                         std::shared_ptr<WebViewConfiguration> configuration);
  // Replaces the creator; an empty one goes back to the platform backend.
  static void setCreator(Creator creator);
};

}  // namespace platform
