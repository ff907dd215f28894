// The desktop web view: a WebKitWebView (WebKitGTK 6.0) behind the platform web view interface.
// Pages really load and run their script. Each load reports its stages as the interface says:
// start, then a provisional failure (nothing of the page arrived: refused connection, unknown
// host, TLS failure, or no response within the request's timeout, measured on the main run
// loop's clock) or a commit followed by finish or failure. A newer load silences the older one.
//
// The page reaches native code through window.webkit.messageHandlers.<name>.postMessage(value)
// for every name registered on the configuration's content controller, now or later; the value
// arrives as a JSON value. Scripts are evaluated in the order given; their results come back as
// JSON values. The scroll view's content offset follows the page's scroll position and moves
// it; with bouncing off the page does not overscroll. The page's background shows the view's
// background colour when the view is not opaque (clear: transparent over what lies behind).
// The keyboard will-show and will-hide notifications (default notification centre) follow
// whether the user can type into the page: an editable field of the page has the focus, the
// web view has the window's keyboard focus and its window is the active one. Focus moving
// into or out of a field, to another widget or back, and the window being left or returned to
// each post the notification once, on change.
//
// https:// pages are verified against the system trust store and, when set, an extra CA file:
// a server whose chain the system rejects but the extra CA file accepts (host name included) is
// allowed for its host, and the load goes on. WebKit keeps such an allowance for the rest of the
// process (it offers no way to withdraw it), also after the extra CA file is changed.
//
// Threads: main thread only; callbacks are posted to the main run loop. Needs the desktop
// backend active (GTK initialised). Ownership: std::shared_ptr like every view; the WebKit
// widget is owned by this view (and by the desktop window while it shows it).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/WebView.h"

namespace platform::desktop {

class DesktopWebView : public WebView {
 public:
  static std::shared_ptr<DesktopWebView> create(
      const Rect& frame, std::shared_ptr<WebViewConfiguration> configuration = nullptr);
  // The PEM file of CA certificates that https:// pages may also chain to (empty: none).
  // Applies to loads started afterwards.
  static void setExtraCaFile(std::string path);

  struct Passkey {
   private:
    Passkey() = default;
    friend class DesktopWebView;
  };
  DesktopWebView(Passkey, const Rect& frame, std::shared_ptr<WebViewConfiguration> configuration);
  ~DesktopWebView() override;

  std::shared_ptr<ScrollView> scrollView() const override;
  Navigation loadRequest(const URLRequest& request) override;
  Navigation loadHTMLString(const std::string& html, const std::string& baseURL) override;
  void evaluateJavaScript(const std::string& script, EvaluateCompletion completion = {}) override;
  std::string url() const override { return url_; }

  // The WebKitWebView (GtkWidget*).
  void* gtkWidget() const { return webView_; }
  // Gives the web view the keyboard focus of its window.
  void focus();
  // Applies the view's background colour and opacity to the page background.
  void applyAppearance();

 private:
  class PageScrollView;
  class HandlerObserver;
  struct Signals;
  // WaitingStart: a load was asked for, its start not seen yet (what arrives of the replaced one
  // is dropped). Retrying: the same load again after its server's chain was accepted.
  enum class Phase { Idle, WaitingStart, Provisional, Retrying, Committed, Done };

  void setUp();
  Navigation beginLoad(std::string url);
  void addHandler(const std::string& name);
  void removeHandler(const std::string& name);
  void postStage(Navigation navigation, std::function<void(DesktopWebView&)> stage);
  void onLoadChanged(int event);
  bool onLoadFailed(const std::string& uri, int64_t code, const std::string& message);
  bool onTlsErrors(const std::string& uri, void* certificate);
  void onPrivateMessage(const std::string& name, const nlohmann::json& body);
  void timedOut(Navigation navigation);
  void applyBounces();
  // Posts the keyboard notification when whether the user can type changed.
  void updateKeyboard();
  void watchWindow();
  void unwatchWindow();

  void* webView_ = nullptr;         // WebKitWebView*, owned (a sunk reference)
  void* contentManager_ = nullptr;  // WebKitUserContentManager*
  void* cancellable_ = nullptr;     // GCancellable* of pending evaluations
  std::shared_ptr<PageScrollView> scrollView_;
  std::shared_ptr<HandlerObserver> observer_;
  std::map<std::string, unsigned long> handlerSignals_;
  std::vector<unsigned long> privateSignals_;
  Navigation current_ = 0;
  Navigation next_ = 1;
  Phase phase_ = Phase::Idle;
  bool tlsRetry_ = false;
  bool bouncesApplied_ = false;
  std::string url_;
  std::shared_ptr<Timer> timeout_;
  std::string lastAppearance_;
  // What the keyboard follows. The widget counts as focused until GTK says otherwise.
  bool editableFocused_ = false;
  bool widgetFocused_ = true;
  bool windowActive_ = true;
  bool keyboardShown_ = false;
  void* focusController_ = nullptr;  // GtkEventControllerFocus*, owned by the widget
  // The GtkWindow whose is-active is followed (a weak pointer: GLib clears it when the window
  // goes).
  void* watchedWindow_ = nullptr;
  unsigned long windowSignal_ = 0;
};

}  // namespace platform::desktop
