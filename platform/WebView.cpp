/*
 * Keeps the script message handlers of a web page, moves scrolled content, gives each web view a
 * usable configuration and picks who builds web views. Handlers live in a map by name; each change
 * updates the map first and then tells the live observers, while deliver() looks the name up again
 * for each message. A new web view ends up with a configuration and a content controller even if
 * the caller passed neither. The creator slot is shared by the whole process and guarded by a
 * mutex, whereas the controller and scroll view have no lock and rely on the main thread.
 */
#include "platform/WebView.h"

#include <algorithm>
#include <cassert>
#include <mutex>

#include "platform/Backend.h"
#include "platform/RunLoop.h"

// Built on assert(), so the check disappears when NDEBUG is defined.
#define DH_ASSERT_MAIN_THREAD() assert(::platform::RunLoop::isMainThread())

namespace platform {

// ---- UserContentController

std::shared_ptr<UserContentController> UserContentController::create() {
  return std::make_shared<UserContentController>();
}

bool UserContentController::addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler,
                                                    const std::string& name) {
  DH_ASSERT_MAIN_THREAD();
  // The first handler keeps its name: a second add under "postMessage" returns false, and
  // observers hear nothing until the first is removed.
  if (!handler || handlers_.count(name)) return false;
  handlers_.emplace(name, std::move(handler));
  for (auto& observer : liveObservers()) observer->scriptMessageHandlerAdded(*this, name);
  return true;
}

void UserContentController::removeScriptMessageHandlerForName(const std::string& name) {
  DH_ASSERT_MAIN_THREAD();
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return;
  // The handler may own the last reference to whoever called us: release it after the erase.
  auto handler = std::move(it->second);
  handlers_.erase(it);
  for (auto& observer : liveObservers()) observer->scriptMessageHandlerRemoved(*this, name);
}

void UserContentController::removeAllScriptMessageHandlers() {
  DH_ASSERT_MAIN_THREAD();
  // Emptying the map before any callback means observers already see no handlers, and one that
  // registers a handler again does not disturb this loop. The removed handlers stay alive until
  // the function returns.
  auto removed = std::move(handlers_);
  handlers_.clear();
  auto observers = liveObservers();
  for (auto& [name, handler] : removed) {
    for (auto& observer : observers) observer->scriptMessageHandlerRemoved(*this, name);
  }
}

std::shared_ptr<ScriptMessageHandler> UserContentController::handlerForName(
    const std::string& name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

std::vector<std::string> UserContentController::handlerNames() const {
  std::vector<std::string> names;
  for (auto& entry : handlers_) names.push_back(entry.first);
  return names;
}

bool UserContentController::deliver(const ScriptMessage& message) {
  DH_ASSERT_MAIN_THREAD();
  auto handler = handlerForName(message.name);  // kept alive for the call
  if (!handler) return false;
  handler->didReceiveScriptMessage(*this, message);
  return true;
}

void UserContentController::addObserver(std::weak_ptr<UserContentControllerObserver> observer) {
  observers_.push_back(std::move(observer));
}

std::vector<std::shared_ptr<UserContentControllerObserver>> UserContentController::liveObservers() {
  std::vector<std::shared_ptr<UserContentControllerObserver>> live;
  // Expired entries are pruned here, on each notification. The result holds strong references in a
  // separate list, so a callback may add an observer without invalidating the caller's loop; the
  // newcomer is told from the next change on.
  std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
  for (auto& weak : observers_) {
    if (auto strong = weak.lock()) live.push_back(std::move(strong));
  }
  return live;
}

// ---- WebViewConfiguration

std::shared_ptr<WebViewConfiguration> WebViewConfiguration::create() {
  return std::make_shared<WebViewConfiguration>();
}

// ---- ScrollView

std::shared_ptr<ScrollView> ScrollView::create(const Rect& frame) {
  return std::make_shared<ScrollView>(frame);
}

void ScrollView::setContentOffset(Point offset) {
  DH_ASSERT_MAIN_THREAD();
  // An unchanged offset stops here, so a delegate that sets the same offset again does not
  // recurse. Moving a 400 by 800 view from (0, 0) to (0, 120) changes only the bounds' origin, and
  // the delegate then reads the new offset.
  if (offset == contentOffset()) return;
  setBounds(Rect{offset, bounds().size});
  if (auto d = delegate()) d->scrollViewDidScroll(*this);
}

// ---- WebView

WebView::WebView(const Rect& frame, std::shared_ptr<WebViewConfiguration> configuration)
    : View(frame),
      configuration_(configuration ? std::move(configuration) : WebViewConfiguration::create()) {
  // A caller may have cleared this field. The new controller is stored in the shared
  // configuration, so the caller sees it too.
  if (!configuration_->userContentController) {
    configuration_->userContentController = UserContentController::create();
  }
}

// ---- WebViewFactory

namespace {

std::mutex& webViewFactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

WebViewFactory::Creator& webViewCreatorSlot() {
  static WebViewFactory::Creator creator;
  return creator;
}

}  // namespace

std::shared_ptr<WebView> WebViewFactory::create(
    const Rect& frame, std::shared_ptr<WebViewConfiguration> configuration) {
  // The copy lets the creator run unlocked, so it may call setCreator() itself, and replacing the
  // slot meanwhile does not destroy the function being run.
  Creator creator;
  {
    std::lock_guard<std::mutex> lock(webViewFactoryMutex());
    creator = webViewCreatorSlot();
  }
  if (creator) return creator(frame, std::move(configuration));
  return Backend::factories().webView(frame, std::move(configuration));
}

void WebViewFactory::setCreator(Creator creator) {
  std::lock_guard<std::mutex> lock(webViewFactoryMutex());
  webViewCreatorSlot() = std::move(creator);
}

}  // namespace platform
