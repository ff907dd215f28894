// The view that hosts the service's HTML widget page above the digital human's video and
// carries messages both ways: native code calls the page's script functions
// handleMessageReceived and handleCommandReceived (sendMessage, sendCommand); the page posts
// values to the script message handler "postMessage", which reach the listener's
// handleReceiveMessage. It knows nothing of what the messages mean.
//
//   auto widget = DHWidgetWebView::initWithFrame(frame, "https://host/cloud/mobile/widget");
//   widget->delegate = listener;
//   parent->addSubview(widget);        // builds the inner web view and loads the page
//   widget->sendCommand("RTC_STATUS", {{"successed", true}});
//   widget->removeFromSuperview();     // destroy(): handlers removed, inner web view dropped
//
// Every text handed to the page as script is JSON built here: a message that is JSON text of
// an object or an array goes as its parsed document written out in compact form, anything else as a
// JSON string literal, with U+2028 and U+2029 escaped, so text from the service cannot break out of
// the call.
//
// A page load that fails before anything arrived is retried every 2 seconds (the pending retry
// keeps this view alive until it has run) until a load gets further or destroy() has run.
//
// Main thread only. Owned by std::shared_ptr like every view (made by initWithFrame). The
// inner web view and its configuration are owned; the listener is held weakly; the page's
// message handler refers to this view weakly, so the configuration never keeps it alive.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/util/DHMessage.h"
#include "core/widget/DHWidgetWebViewDelegate.h"
#include "platform/Export.h"
#include "platform/Geometry.h"
#include "platform/NotificationCenter.h"
#include "platform/View.h"
#include "platform/WebView.h"

namespace tavelin {

class DHKIT_EXPORT DHWidgetWebView : public platform::View,
                                     public platform::WebViewNavigationDelegate {
 public:
  static constexpr const char* kMessageHandlerName = "postMessage";
  static constexpr const char* kMessageFunction = "handleMessageReceived";
  static constexpr const char* kCommandFunction = "handleCommandReceived";
  static constexpr double kLoadTimeoutSeconds = 10.0;
  static constexpr auto kRetryDelay = std::chrono::seconds(2);

  // URL mode: the page is loaded from `url`.
  static std::shared_ptr<DHWidgetWebView> initWithFrame(const platform::Rect& frame,
                                                        const std::string& url);
  // Text mode: the page is `fileContent`, with relative references resolved against `baseUrl`.
  static std::shared_ptr<DHWidgetWebView> initWithFrame(const platform::Rect& frame,
                                                        const std::string& fileContent,
                                                        const std::string& baseUrl);

  struct Passkey {
   private:
    Passkey() = default;
    friend class DHWidgetWebView;
  };
  DHWidgetWebView(Passkey, const platform::Rect& frame);
  ~DHWidgetWebView() override;

  // Builds the inner web view (a new one each time; an earlier one is torn down first) and
  // starts loading. Called when the view is attached to a parent.
  void addWebView();
  // Loads the page into the inner web view: from `url`, or `fileContent` in text mode. Does
  // nothing without an inner web view.
  void loadRequest();
  // Removes the script message handlers and drops the inner web view. Afterwards the page can
  // post nothing and sendMessage / sendCommand do nothing.
  void destroy();
  // Calls handleMessageReceived(<message as JSON>) in the page. The script is written from the
  // message's parsed document (parsed here only if nobody has yet).
  void sendMessage(const DHMessage& message);
  void sendMessage(const std::string& message);
  // Calls handleCommandReceived({"type": type, "message": message}) in the page. A null type or
  // a null message sends nothing and logs an error line. The "ONINIT" command is logged by its
  // type alone (its message holds the account credentials).
  void sendCommand(const std::optional<std::string>& type, const nlohmann::json& message);

  // Keyboard will-show / will-hide: remember where the page was scrolled while the keyboard was
  // up and scroll it back there when the keyboard shows again.
  void keyBoardShow();
  void keyBoardHidden();

  // A value the page posted: to the listener when it was posted to "postMessage".
  void didReceiveScriptMessage(const platform::ScriptMessage& message);

  // Logs, detaches, then destroy().
  void removeFromSuperview() override;

  // --- platform::WebViewNavigationDelegate
  void didStartProvisionalNavigation(platform::WebView& webView,
                                     platform::Navigation navigation) override;
  void didCommitNavigation(platform::WebView& webView, platform::Navigation navigation) override;
  void didFinishNavigation(platform::WebView& webView, platform::Navigation navigation) override;
  void didFailProvisionalNavigation(platform::WebView& webView, platform::Navigation navigation,
                                    const platform::WebViewError& error) override;

  // true when the page comes from `fileContent`, false when it comes from `url`.
  bool loadfile = false;
  // The on-screen keyboard is shown, as far as this view has been told.
  bool keyboardShow = false;
  // The inner web view: built when attached to a parent, dropped by destroy().
  std::shared_ptr<platform::WebView> webview;
  std::weak_ptr<DHWidgetWebViewDelegate> delegate;
  // The configuration the inner web view was created with.
  std::shared_ptr<platform::WebViewConfiguration> webviewConfig;
  std::string url;
  std::string fileContent;
  std::string baseUrl;
  // The page's scroll position when the keyboard last went away.
  platform::Point keyboardOffset;

 protected:
  void willMoveToSuperview(const std::shared_ptr<platform::View>& newSuperview) override;

 private:
  class MessageHandler;

  std::shared_ptr<DHWidgetWebView> self();
  // Handlers removed, inner web view detached and dropped.
  void tearDownWebView();
  void registerKeyboardObservers();

  platform::NotificationCenter::Token keyboardShowToken_ = 0;
  platform::NotificationCenter::Token keyboardHideToken_ = 0;
};

}  // namespace tavelin
