#include "core/widget/DHWidgetWebView.h"

#include <cassert>
#include <functional>
#include <string_view>

#include "core/util/DHJsonUtil.h"
#include "core/util/DHLogger.h"
#include "platform/RunLoop.h"

#define DH_ASSERT_MAIN_THREAD() assert(::platform::RunLoop::isMainThread())

namespace tavelin {

namespace {

// U+2028 and U+2029 are valid inside JSON strings but end a line in older script engines:
// write them as escapes, from byte `from` of `script` on. In compact JSON they can only occur
// inside strings. Text without them is left as it is, without a copy.
void escapeLineSeparators(std::string& script, size_t from) {
  auto next = [&script](size_t at) {
    for (;;) {
      at = script.find('\xE2', at);
      if (at == std::string::npos || at + 2 >= script.size()) return std::string::npos;
      if (script[at + 1] == '\x80' && (script[at + 2] == '\xA8' || script[at + 2] == '\xA9')) {
        return at;
      }
      ++at;
    }
  };
  size_t hit = next(from);
  if (hit == std::string::npos) return;
  std::string out;
  out.reserve(script.size() + 16);
  size_t copied = 0;
  for (; hit != std::string::npos; hit = next(copied)) {
    out.append(script, copied, hit - copied);
    out += script[hit + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    copied = hit + 3;
  }
  out.append(script, copied, std::string::npos);
  script = std::move(out);
}

// Appends the compact JSON text of `value` to `out`, straight from the value. Strings that are
// not valid UTF-8 (possible only in values built in code) have the bad bytes replaced; numbers
// that JSON cannot write become null.
void appendJson(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> serializer(
      nlohmann::detail::output_adapter<char, std::string>(out), ' ',
      Json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
}

// `function(<argument as JSON>)`, safe to evaluate as one call.
std::string scriptCall(std::string_view function, size_t sizeHint,
                       const std::function<void(std::string&)>& writeArgument) {
  std::string script;
  script.reserve(function.size() + sizeHint + 2);
  script += function;
  script += '(';
  const size_t start = script.size();
  writeArgument(script);
  escapeLineSeparators(script, start);
  script += ')';
  return script;
}

// A message as a script argument: its parsed document when it is JSON text of an object or an
// array, otherwise the text as a JSON string literal.
std::string messageScript(const DHMessage& message) {
  const std::string& text = message.text();
  return scriptCall(DHWidgetWebView::kMessageFunction, text.size() + 16, [&](std::string& out) {
    if (const Json* document = message.document()) {
      appendJson(out, *document);
    } else {
      appendJson(out, Json(text));
    }
  });
}

}  // namespace

// The page's "postMessage" handler. The content controller holds it strongly; it refers to the
// widget weakly, so the configuration does not keep the widget alive.
class DHWidgetWebView::MessageHandler : public platform::ScriptMessageHandler {
 public:
  explicit MessageHandler(std::weak_ptr<DHWidgetWebView> view) : view_(std::move(view)) {}
  void didReceiveScriptMessage(platform::UserContentController& /*controller*/,
                               const platform::ScriptMessage& message) override {
    if (auto view = view_.lock()) view->didReceiveScriptMessage(message);
  }

 private:
  std::weak_ptr<DHWidgetWebView> view_;
};

std::shared_ptr<DHWidgetWebView> DHWidgetWebView::initWithFrame(const platform::Rect& frame,
                                                                const std::string& url) {
  auto view = std::make_shared<DHWidgetWebView>(Passkey{}, frame);
  view->url = url;
  view->loadfile = false;
  return view;
}

std::shared_ptr<DHWidgetWebView> DHWidgetWebView::initWithFrame(const platform::Rect& frame,
                                                                const std::string& fileContent,
                                                                const std::string& baseUrl) {
  auto view = std::make_shared<DHWidgetWebView>(Passkey{}, frame);
  view->fileContent = fileContent;
  view->baseUrl = baseUrl;
  view->loadfile = true;
  return view;
}

DHWidgetWebView::DHWidgetWebView(Passkey, const platform::Rect& frame) : View(frame) {}

DHWidgetWebView::~DHWidgetWebView() { DHLogger::log("WEBVIEW-dealloc"); }

std::shared_ptr<DHWidgetWebView> DHWidgetWebView::self() {
  return std::static_pointer_cast<DHWidgetWebView>(shared_from_this());
}

void DHWidgetWebView::willMoveToSuperview(const std::shared_ptr<platform::View>& newSuperview) {
  DHLogger::log("WEBVIEW-willMoveToSuperview, %@", newSuperview);
  View::willMoveToSuperview(newSuperview);
  if (newSuperview) addWebView();
}

void DHWidgetWebView::removeFromSuperview() {
  DHLogger::log("WEBVIEW-removeFromSuperview");
  auto keep = shared_from_this();  // the parent may have held the last reference
  View::removeFromSuperview();
  destroy();
}

void DHWidgetWebView::addWebView() {
  DH_ASSERT_MAIN_THREAD();
  // A view moved straight to another parent is attached again without a removal: a second
  // page beside the first would answer twice, so the earlier one goes.
  tearDownWebView();

  auto config = platform::WebViewConfiguration::create();
  config->allowsInlineMediaPlayback = true;
  config->mediaTypesRequiringUserActionForPlayback = platform::AudiovisualMediaTypes::None;
  config->mediaPlaybackRequiresUserAction = false;
  webviewConfig = config;
  if (auto d = delegate.lock()) d->setWebViewConfig(config);

  auto web = platform::WebViewFactory::create(bounds(), config);
  webview = web;
  web->setNavigationDelegate(self());
  web->layer()->setZPosition(1.0);
  web->scrollView()->setBounces(false);
  web->setOpaque(false);
  web->setBackgroundColor(platform::Color::clear());

  if (config->userContentController) {
    config->userContentController->addScriptMessageHandler(std::make_shared<MessageHandler>(self()),
                                                           kMessageHandlerName);
  }
  web->scrollView()->setContentInsetAdjustmentBehavior(
      platform::ScrollViewContentInsetAdjustmentBehavior::Never);

  addSubview(web);
  loadRequest();
  registerKeyboardObservers();
}

void DHWidgetWebView::registerKeyboardObservers() {
  // Once per object: a second registration after a new attach would run each handler twice,
  // and a second hide would overwrite the remembered offset with the top of the page.
  auto center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<DHWidgetWebView> weak = self();
  if (!keyboardShowToken_) {
    keyboardShowToken_ = center->addObserver(platform::kKeyboardWillShowNotification, weak,
                                             [weak](const platform::Notification&) {
                                               if (auto view = weak.lock()) view->keyBoardShow();
                                             });
  }
  if (!keyboardHideToken_) {
    keyboardHideToken_ = center->addObserver(platform::kKeyboardWillHideNotification, weak,
                                             [weak](const platform::Notification&) {
                                               if (auto view = weak.lock()) view->keyBoardHidden();
                                             });
  }
}

void DHWidgetWebView::loadRequest() {
  DH_ASSERT_MAIN_THREAD();
  if (!webview) return;
  if (!loadfile) {
    DHLogger::log("WEBVIEW-开始发起请求: %@", url);
    webview->loadRequest(platform::URLRequest{
        url, platform::URLRequestCachePolicy::UseProtocolCachePolicy, kLoadTimeoutSeconds});
  } else {
    DHLogger::log("WEBVIEW-开始加载: %@ - %@", baseUrl, fileContent);
    webview->loadHTMLString(fileContent, baseUrl);
  }
}

void DHWidgetWebView::destroy() {
  DH_ASSERT_MAIN_THREAD();
  DHLogger::log("WEBVIEW-destroy");
  tearDownWebView();
}

void DHWidgetWebView::tearDownWebView() {
  if (webviewConfig && webviewConfig->userContentController) {
    webviewConfig->userContentController->removeAllScriptMessageHandlers();
    webviewConfig->userContentController->removeScriptMessageHandlerForName(kMessageHandlerName);
  }
  if (auto web = std::move(webview)) {
    webview = nullptr;
    web->scrollView()->setDelegate({});
    web->setNavigationDelegate({});
    web->removeFromSuperview();
  }
}

void DHWidgetWebView::sendMessage(const std::string& message) { sendMessage(DHMessage(message)); }

void DHWidgetWebView::sendMessage(const DHMessage& message) {
  DH_ASSERT_MAIN_THREAD();
  DHLogger::log("WEBVIEW-发送给webview消息: %@", message.text());
  if (!webview) return;
  webview->evaluateJavaScript(messageScript(message));
}

void DHWidgetWebView::sendCommand(const std::optional<std::string>& type, const Json& message) {
  DH_ASSERT_MAIN_THREAD();
  if (!type || message.is_null()) {
    DHLogger::error("WEBVIEW-发送给webview指令失败, type或message为空: %@", type);
    return;
  }
  Json command = {{"type", *type}, {"message", message}};
  if (*type == "ONINIT") {
    DHLogger::log("WEBVIEW-发送给webview指令: %@", *type);
  } else {
    DHLogger::log("WEBVIEW-发送给webview指令: %@", command);
  }
  if (!webview) return;
  webview->evaluateJavaScript(
      scriptCall(kCommandFunction, 64, [&](std::string& out) { appendJson(out, command); }));
}

void DHWidgetWebView::keyBoardShow() {
  if (keyboardShow) return;
  keyboardShow = true;
  if (webview) webview->scrollView()->setContentOffset(keyboardOffset);
}

void DHWidgetWebView::keyBoardHidden() {
  keyboardShow = false;
  if (!webview) return;
  keyboardOffset = webview->scrollView()->contentOffset();
  webview->scrollView()->setContentOffset(platform::Point{0, 0});
}

void DHWidgetWebView::didReceiveScriptMessage(const platform::ScriptMessage& message) {
  if (message.name != kMessageHandlerName) return;
  if (auto d = delegate.lock()) d->handleReceiveMessage(message.body);
}

void DHWidgetWebView::didStartProvisionalNavigation(platform::WebView& /*webView*/,
                                                    platform::Navigation /*navigation*/) {
  DHLogger::log("WEBVIEW-页面开始加载");
}

void DHWidgetWebView::didCommitNavigation(platform::WebView& /*webView*/,
                                          platform::Navigation /*navigation*/) {
  DHLogger::log("WEBVIEW-开始获取网页内容");
}

void DHWidgetWebView::didFinishNavigation(platform::WebView& /*webView*/,
                                          platform::Navigation /*navigation*/) {
  DHLogger::log("WEBVIEW-页面加载完成");
  if (auto d = delegate.lock()) d->loadFinish();
}

void DHWidgetWebView::didFailProvisionalNavigation(platform::WebView& webView,
                                                   platform::Navigation /*navigation*/,
                                                   const platform::WebViewError& /*error*/) {
  DHLogger::log("WEBVIEW-页面加载失败调用");
  // Holds this view until the retry has run; the retry does nothing once the web view that
  // failed has been dropped.
  std::weak_ptr<platform::WebView> failed =
      std::static_pointer_cast<platform::WebView>(webView.shared_from_this());
  platform::RunLoop::main()->postDelayed(kRetryDelay, [self = self(), failed] {
    if (self->webview && self->webview == failed.lock()) self->loadRequest();
  });
}

}  // namespace tavelin
