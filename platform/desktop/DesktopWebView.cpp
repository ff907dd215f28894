/*
 * Embeds a WebKitGTK view in the platform's view tree and turns its C signals into navigation,
 * script message, scroll and keyboard events. Each load gets a number in current_, and load
 * signals move phase_ from WaitingStart through Provisional and Committed to Done. Delegate calls
 * are queued on the main run loop with that number and dropped if a newer load has begun. Queued
 * work holds the view weakly, while signal handlers hold it as a raw pointer, so the destructor
 * must disconnect them before the widget goes.
 */
#include "platform/desktop/DesktopWebView.h"

#include <webkit/webkit.h>

#include <cassert>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "platform/NotificationCenter.h"

// A plain assert, so a build with NDEBUG does not check the thread.
#define DH_ASSERT_MAIN_THREAD() assert(::platform::RunLoop::isMainThread())

namespace platform::desktop {

namespace {

// Handlers of the view itself, under names a page would not choose.
constexpr const char* kScrollHandler = "__dhScroll";
// The page script spells out both handler names, so renaming one here means changing the script
// too.
constexpr const char* kKeyboardHandler = "__dhKeyboard";

// Reports focus moving into and out of editable fields (the on-screen keyboard's cue) and the
// page's scroll position, at most every 16 ms.
constexpr const char* kPageScript = R"JS((function () {
  var handlers = window.webkit.messageHandlers;
  function editable(e) {
    if (!e) return false;
    if (e.isContentEditable || e.tagName === 'TEXTAREA') return true;
    return e.tagName === 'INPUT' &&
        !/^(button|submit|reset|checkbox|radio|range|color|file|image|hidden)$/i.test(e.type);
  }
  document.addEventListener('focusin', function (ev) {
    if (editable(ev.target)) handlers.__dhKeyboard.postMessage(true);
  }, true);
  document.addEventListener('focusout', function (ev) {
    if (editable(ev.target)) handlers.__dhKeyboard.postMessage(false);
  }, true);
  var pending = false;
  window.addEventListener('scroll', function () {
    if (pending) return;
    pending = true;
    setTimeout(function () {
      pending = false;
      handlers.__dhScroll.postMessage([window.scrollX, window.scrollY]);
    }, 16);
  }, true);
})();)JS";

// One path for the whole process, read by every web view when a TLS check fails.
struct ExtraCa {
  std::mutex mutex;
  std::string path;
};
ExtraCa& extraCa() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static ExtraCa* const ca = new ExtraCa();
  return *ca;
}

// Converts by way of JSON text. Undefined, a value with no JSON form (such as a function) and text
// that does not parse all become JSON null.
nlohmann::json toJson(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return nullptr;
  char* text = jsc_value_to_json(value, 0);
  if (!text) return nullptr;
  // The last argument turns exceptions off: bad text gives a discarded value, and no exception
  // passes through the C signal code that calls this.
  auto json = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  return json.is_discarded() ? nlohmann::json() : json;
}

// Looks at the domain before the code, since GLib error codes are unique only within their domain.
// The fallbacks differ: an unlisted G_IO_ERROR becomes kNetworkConnectionLost, while an unlisted
// WebKit network error stays kUnknown.
WebViewError errorFor(GError* error) {
  int64_t code = WebViewError::kUnknown;
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    switch (error->code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED:
        code = WebViewError::kCancelled;
        break;
      case WEBKIT_NETWORK_ERROR_TRANSPORT:
        code = WebViewError::kCannotConnectToHost;
        break;
      case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
        code = WebViewError::kUnsupportedURL;
        break;
      case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
        code = WebViewError::kResourceUnavailable;
        break;
      default:
        break;
    }
  } else if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        code = WebViewError::kCannotConnectToHost;
        break;
      case G_IO_ERROR_TIMED_OUT:
        code = WebViewError::kTimedOut;
        break;
      case G_IO_ERROR_CANCELLED:
        code = WebViewError::kCancelled;
        break;
      default:
        code = WebViewError::kNetworkConnectionLost;
        break;
    }
  } else if (error->domain == G_RESOLVER_ERROR) {
    code = WebViewError::kCannotFindHost;
  } else if (error->domain == G_TLS_ERROR) {
    code = WebViewError::kSecureConnectionFailed;
  }
  return WebViewError{code, error->message ? error->message : ""};
}

// Returns the host without scheme, port or path. A URI that does not parse, or has no host
// (about:blank), gives an empty string, which onTlsErrors() takes as a reason not to retry.
std::string hostOf(const std::string& uri) {
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  g_uri_unref(parsed);
  return host;
}

}  // namespace

// The page's scroll position; setting it scrolls the page.
class DesktopWebView::PageScrollView : public ScrollView {
 public:
  explicit PageScrollView(const Rect& frame) : ScrollView(frame) {}
  void setOwner(std::weak_ptr<DesktopWebView> owner) { owner_ = std::move(owner); }

  void setContentOffset(Point offset) override {
    ScrollView::setContentOffset(offset);
    // True while pageScrolled() is updating the base class. An offset set from inside that update
    // is stored but not sent back to the page.
    if (fromPage_) return;
    // Empty until setUp() sets the owner, and once the view has gone; the offset is then only
    // stored.
    if (auto owner = owner_.lock()) {
      // Set at once, as a content offset is: never an animation a later scroll could cut short.
      char script[128];
      std::snprintf(script, sizeof script,
                    "window.scrollTo({left: %.1f, top: %.1f, behavior: 'instant'})", offset.x,
                    offset.y);
      owner->evaluateJavaScript(script);
    }
  }
  // The page scrolled by itself.
  void pageScrolled(Point offset) {
    // The base setter is called directly, so the override above and its scrollTo are not reached.
    // The flag covers calls to the override made while that setter runs.
    fromPage_ = true;
    ScrollView::setContentOffset(offset);
    fromPage_ = false;
  }

 private:
  std::weak_ptr<DesktopWebView> owner_;
  bool fromPage_ = false;
};

// Follows the content controller's handlers, so the page sees exactly the registered names.
class DesktopWebView::HandlerObserver : public UserContentControllerObserver {
 public:
  explicit HandlerObserver(DesktopWebView* owner) : owner_(owner) {}
  void scriptMessageHandlerAdded(UserContentController&, const std::string& name) override {
    if (owner_) owner_->addHandler(name);
  }
  void scriptMessageHandlerRemoved(UserContentController&, const std::string& name) override {
    if (owner_) owner_->removeHandler(name);
  }
  // Not owned. The view's destructor sets it to null, after which a late notification does
  // nothing, even if the observer itself is still held somewhere.
  DesktopWebView* owner_;
};

// One registered name: what the signal handler needs to find its view.
struct DesktopWebView::Signals {
  // Not owned. The struct is deleted by GLib when its handler is disconnected, which the view's
  // destructor does before the view is gone.
  DesktopWebView* owner;
  std::string name;
};

// The path is read again at each TLS failure, so a change also reaches views that already exist.
// An empty path turns the extra check off.
void DesktopWebView::setExtraCaFile(std::string path) {
  std::lock_guard<std::mutex> lock(extraCa().mutex);
  extraCa().path = std::move(path);
}

std::shared_ptr<DesktopWebView> DesktopWebView::create(
    const Rect& frame, std::shared_ptr<WebViewConfiguration> configuration) {
  auto view = std::make_shared<DesktopWebView>(Passkey{}, frame, std::move(configuration));
  // A separate step, because setUp() calls shared_from_this(), which works only once a shared_ptr
  // owns the view.
  view->setUp();
  return view;
}

DesktopWebView::DesktopWebView(Passkey, const Rect& frame,
                               std::shared_ptr<WebViewConfiguration> configuration)
    : WebView(frame, std::move(configuration)),
      scrollView_(std::make_shared<PageScrollView>(Rect{0, 0, frame.width(), frame.height()})) {}

void DesktopWebView::setUp() {
  auto self = std::static_pointer_cast<DesktopWebView>(shared_from_this());
  scrollView_->setOwner(self);
  auto* manager = webkit_user_content_manager_new();
  // This reference is the view's own and is released last in the destructor, after the handlers on
  // the manager are disconnected.
  contentManager_ = manager;
  const auto& config = *configuration();
  auto* settings = webkit_settings_new();
  // Either setting is enough to require a gesture: the single flag, or a media type mask other
  // than None.
  webkit_settings_set_media_playback_requires_user_gesture(
      settings, config.mediaPlaybackRequiresUserAction ||
                    config.mediaTypesRequiringUserActionForPlayback != AudiovisualMediaTypes::None);
  webkit_settings_set_media_playback_allows_inline(settings, config.allowsInlineMediaPlayback);
  // The content manager can be set only while the web view is being constructed, hence
  // g_object_new with properties.
  GtkWidget* web = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager,
                                           "settings", settings, nullptr));
  g_object_unref(settings);
  // A new widget has a floating reference. Sinking it makes this view an owner, so the widget
  // survives being taken out of its parent.
  g_object_ref_sink(web);
  webView_ = web;
  // Shared by all script evaluations of this view, so the destructor can cancel them in one call.
  cancellable_ = g_cancellable_new();

  g_signal_connect(web, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer owner) {
                     static_cast<DesktopWebView*>(owner)->onLoadChanged(event);
                   }),
                   this);
  g_signal_connect(web, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                  gpointer owner) -> gboolean {
                     auto code = errorFor(error);
                     return static_cast<DesktopWebView*>(owner)->onLoadFailed(
                         uri ? uri : "", code.code, code.description);
                   }),
                   this);
  g_signal_connect(web, "load-failed-with-tls-errors",
                   G_CALLBACK(+[](WebKitWebView*, gchar* uri, GTlsCertificate* certificate,
                                  GTlsCertificateFlags, gpointer owner) -> gboolean {
                     return static_cast<DesktopWebView*>(owner)->onTlsErrors(uri ? uri : "",
                                                                             certificate);
                   }),
                   this);

  GtkEventController* focus = gtk_event_controller_focus_new();
  g_signal_connect(focus, "enter", G_CALLBACK(+[](GtkEventControllerFocus*, gpointer owner) {
                     auto* self = static_cast<DesktopWebView*>(owner);
                     self->widgetFocused_ = true;
                     self->updateKeyboard();
                   }),
                   this);
  g_signal_connect(focus, "leave", G_CALLBACK(+[](GtkEventControllerFocus*, gpointer owner) {
                     auto* self = static_cast<DesktopWebView*>(owner);
                     self->widgetFocused_ = false;
                     self->updateKeyboard();
                   }),
                   this);
  gtk_widget_add_controller(web, focus);
  // The widget took ownership of the controller in the line before; this is a borrowed pointer,
  // valid as long as the widget.
  focusController_ = focus;

  // These two names are kept apart from handlerSignals_: their messages go to onPrivateMessage()
  // and never to the app's content controller.
  for (const char* name : {kScrollHandler, kKeyboardHandler}) {
    webkit_user_content_manager_register_script_message_handler(manager, name, nullptr);
    auto* data = new Signals{this, name};
    // The part after "::" limits the handler to messages for this one name. The id is kept because
    // the destructor disconnects by id, which also frees the Signals struct.
    privateSignals_.push_back(g_signal_connect_data(
        manager, (std::string("script-message-received::") + name).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, gpointer user) {
          auto* s = static_cast<Signals*>(user);
          s->owner->onPrivateMessage(s->name, toJson(value));
        }),
        data, +[](gpointer user, GClosure*) { delete static_cast<Signals*>(user); },
        GConnectFlags(0)));
  }
  // Injected at document start, so the listeners are in place before the page's own scripts run.
  // Only the top frame gets the script, so scrolling or typing inside an iframe is not reported.
  auto* script =
      webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  auto controller = configuration()->userContentController;
  observer_ = std::make_shared<HandlerObserver>(this);
  controller->addObserver(observer_);
  // The observer hears about later changes; names registered before this view existed are added
  // here. addHandler() skips a name it already has.
  for (const auto& name : controller->handlerNames()) addHandler(name);
}

DesktopWebView::~DesktopWebView() {
  // First of all, so the content controller can no longer call into a view that is being
  // destroyed.
  observer_->owner_ = nullptr;
  if (timeout_) timeout_->invalidate();
  // Pending evaluations end with a cancelled error. Their callbacks use only their own heap data,
  // so they may still arrive after this view is gone.
  g_cancellable_cancel(G_CANCELLABLE(cancellable_));
  g_object_unref(cancellable_);
  auto* web = static_cast<GtkWidget*>(webView_);
  // Must come before webkit_web_view_stop_loading() below: stopping a load emits load signals, and
  // their handlers hold this view as a raw pointer.
  g_signal_handlers_disconnect_by_data(web, this);
  g_signal_handlers_disconnect_by_data(focusController_, this);
  unwatchWindow();
  // Every handler of the manager points at this view.
  auto* manager = static_cast<WebKitUserContentManager*>(contentManager_);
  for (auto id : privateSignals_) g_signal_handler_disconnect(manager, id);
  for (const auto& [name, id] : handlerSignals_) g_signal_handler_disconnect(manager, id);
  webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(web));
  // A parent holds its own reference, so without this the widget would stay on the screen after
  // the view has gone.
  if (gtk_widget_get_parent(web)) gtk_widget_unparent(web);
  g_object_unref(web);
  g_object_unref(manager);
}

std::shared_ptr<ScrollView> DesktopWebView::scrollView() const { return scrollView_; }

void DesktopWebView::addHandler(const std::string& name) {
  if (handlerSignals_.count(name)) return;
  auto* manager = static_cast<WebKitUserContentManager*>(contentManager_);
  // Fails when the name is already registered with the manager. setUp() registers the two private
  // names first, so an app handler called "__dhScroll" is turned down here and gets no signal.
  if (!webkit_user_content_manager_register_script_message_handler(manager, name.c_str(),
                                                                   nullptr)) {
    return;
  }
  auto* data = new Signals{this, name};
  handlerSignals_[name] = g_signal_connect_data(
      manager, ("script-message-received::" + name).c_str(),
      G_CALLBACK((+[](WebKitUserContentManager*, JSCValue* value, gpointer user) {
        auto* s = static_cast<Signals*>(user);
        // Taken now, while the signal proves the view is alive; the posted task may run after the
        // view has gone.
        std::weak_ptr<View> weak = s->owner->weak_from_this();
        ScriptMessage message{s->name, toJson(value)};
        // Posted so that the app's handler runs outside WebKit's signal emission, where it may
        // remove handlers or drop the view.
        RunLoop::main()->post([weak, message = std::move(message)] {
          auto self = std::static_pointer_cast<DesktopWebView>(weak.lock());
          // The handler may have been removed between the message and this task; such a message is
          // dropped.
          if (!self || !self->handlerSignals_.count(message.name)) return;
          self->configuration()->userContentController->deliver(message);
        });
      })),
      data, +[](gpointer user, GClosure*) { delete static_cast<Signals*>(user); },
      GConnectFlags(0));
}

void DesktopWebView::removeHandler(const std::string& name) {
  auto it = handlerSignals_.find(name);
  if (it == handlerSignals_.end()) return;
  auto* manager = static_cast<WebKitUserContentManager*>(contentManager_);
  // Disconnecting also deletes the Signals struct of this name.
  g_signal_handler_disconnect(manager, it->second);
  webkit_user_content_manager_unregister_script_message_handler(manager, name.c_str(), nullptr);
  handlerSignals_.erase(it);
}

// Page scripts can post to these names as well, so the body's shape is checked before use. A
// scroll message that is not an array of two numbers is ignored.
void DesktopWebView::onPrivateMessage(const std::string& name, const nlohmann::json& body) {
  if (name == kKeyboardHandler) {
    // Anything other than true counts as leaving the field.
    editableFocused_ = body.is_boolean() && body.get<bool>();
    updateKeyboard();
  } else if (name == kScrollHandler && body.is_array() && body.size() == 2 && body[0].is_number() &&
             body[1].is_number()) {
    Point offset{body[0].get<double>(), body[1].get<double>()};
    std::weak_ptr<PageScrollView> weak = scrollView_;
    // The task holds only the scroll view, weakly, and updates its offset without sending a scroll
    // back to the page.
    RunLoop::main()->post([weak, offset] {
      if (auto scroll = weak.lock()) scroll->pageScrolled(offset);
    });
  }
}

// The keyboard counts as shown while an editable element, the widget and the window all have
// focus. With a text field focused, switching to another window posts one hide notification, and
// coming back posts one show.
void DesktopWebView::updateKeyboard() {
  // The widget may have moved to another window since the last call, so the watched window is
  // checked before windowActive_ is read.
  watchWindow();
  const bool shown = editableFocused_ && widgetFocused_ && windowActive_;
  // Notifies on changes only. Moving straight between two fields still gives a hide and then a
  // show, as the page sends false on focusout and true on focusin.
  if (shown == keyboardShown_) return;
  keyboardShown_ = shown;
  NotificationCenter::defaultCenter()->post(
      Notification(shown ? kKeyboardWillShowNotification : kKeyboardWillHideNotification));
}

// Follows the active state of the window the web view is in now.
void DesktopWebView::watchWindow() {
  auto* root = GTK_WIDGET(webView_) ? gtk_widget_get_root(GTK_WIDGET(webView_)) : nullptr;
  GtkWindow* window = root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
  if (window == watchedWindow_) return;
  unwatchWindow();
  watchedWindow_ = window;
  windowSignal_ = 0;
  if (!window) {
    // Without a window nothing can be inactive, so the other two conditions decide.
    windowActive_ = true;
    return;
  }
  // GLib sets watchedWindow_ to null when the window is destroyed, so unwatchWindow() never
  // touches a dead window.
  g_object_add_weak_pointer(G_OBJECT(window), &watchedWindow_);
  windowSignal_ = g_signal_connect(window, "notify::is-active",
                                   G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer self) {
                                     auto* view = static_cast<DesktopWebView*>(self);
                                     view->windowActive_ = gtk_window_is_active(GTK_WINDOW(w));
                                     view->updateKeyboard();
                                   }),
                                   this);
  // A window that was never shown has not been activated yet; only a window that says it is
  // inactive after it was mapped blocks typing.
  windowActive_ = !gtk_widget_get_mapped(GTK_WIDGET(window)) || gtk_window_is_active(window);
}

void DesktopWebView::unwatchWindow() {
  if (!watchedWindow_) return;
  g_signal_handler_disconnect(watchedWindow_, windowSignal_);
  // Must be undone while the window is alive; otherwise GLib would later write null into this
  // field, even after the view is freed.
  g_object_remove_weak_pointer(G_OBJECT(watchedWindow_), &watchedWindow_);
  watchedWindow_ = nullptr;
}

void DesktopWebView::focus() {
  DH_ASSERT_MAIN_THREAD();
  // The focus controller's enter signal then updates the keyboard state.
  gtk_widget_grab_focus(GTK_WIDGET(webView_));
}

void DesktopWebView::applyAppearance() {
  // An opaque view is painted white whatever its background colour; a view that is not opaque uses
  // that colour with its alpha.
  Color c = isOpaque() ? Color::rgba(1, 1, 1, 1) : backgroundColor();
  char key[96];
  std::snprintf(key, sizeof key, "%g %g %g %g", c.red, c.green, c.blue, c.alpha);
  // The colour is compared as text, so WebKit is called only when it differs from the last one
  // applied.
  if (lastAppearance_ == key) return;
  lastAppearance_ = key;
  GdkRGBA rgba{static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
               static_cast<float>(c.alpha)};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(webView_), &rgba);
}

void DesktopWebView::applyBounces() {
  // Done at most once per view, at the first load that finds bounces off, so repeated loads do not
  // pile up style sheets.
  if (bouncesApplied_ || scrollView_->bounces()) return;
  bouncesApplied_ = true;
  auto* sheet = webkit_user_style_sheet_new("html, body { overscroll-behavior: none; }",
                                            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(
      static_cast<WebKitUserContentManager*>(contentManager_), sheet);
  webkit_user_style_sheet_unref(sheet);
}

// Shared start of both load methods, called before WebKit is told to load. With next_ at 5,
// current_ becomes 5, and delegate calls still queued for load 4 are dropped when they run.
Navigation DesktopWebView::beginLoad(std::string url) {
  DH_ASSERT_MAIN_THREAD();
  if (timeout_) timeout_->invalidate();
  timeout_.reset();
  current_ = next_++;
  url_ = std::move(url);
  // Each load started here may retry once with the extra CA file.
  tlsRetry_ = false;
  // Tells onLoadChanged() that the next started signal belongs to this load and not to a
  // navigation by the page.
  phase_ = Phase::WaitingStart;
  applyAppearance();
  applyBounces();
  return current_;
}

Navigation DesktopWebView::loadRequest(const URLRequest& request) {
  Navigation navigation = beginLoad(request.url);
  auto* web = WEBKIT_WEB_VIEW(webView_);
  if (request.cachePolicy == URLRequestCachePolicy::ReturnCacheDataDontLoad) {
    // No cache to answer from, and this policy forbids the network.
    phase_ = Phase::Done;
    // phase_ is already Done, so the cancel signals of a load that was running are not reported.
    webkit_web_view_stop_loading(web);
    // The delegate gets a start and then a failure, in the same order as for a load that fails on
    // the network.
    postStage(navigation, [](DesktopWebView& self) {
      if (auto d = self.navigationDelegate()) d->didStartProvisionalNavigation(self, self.current_);
    });
    postStage(navigation, [](DesktopWebView& self) {
      if (auto d = self.navigationDelegate()) {
        d->didFailProvisionalNavigation(
            self, self.current_,
            WebViewError{WebViewError::kResourceUnavailable, "no cached page to show"});
      }
    });
    return navigation;
  }
  auto* uriRequest = webkit_uri_request_new(request.url.c_str());
  if (request.cachePolicy == URLRequestCachePolicy::ReloadIgnoringLocalCacheData) {
    // Null when the request is not an HTTP one; there is then no header to set.
    if (auto* headers = webkit_uri_request_get_http_headers(uriRequest)) {
      soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    }
  }
  webkit_web_view_load_request(web, uriRequest);
  g_object_unref(uriRequest);
  // Zero or a negative interval means 60 seconds. The limit covers the time until the page is
  // committed, where the timer is invalidated, not the whole download.
  double seconds = request.timeoutInterval > 0 ? request.timeoutInterval : 60.0;
  std::weak_ptr<View> weak = weak_from_this();
  timeout_ = RunLoop::main()->schedule(
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)), false,
      [weak, navigation](Timer&) {
        // The timer holds the view weakly and carries its navigation number, so timedOut() can
        // tell whether a newer load has taken over.
        if (auto self = std::static_pointer_cast<DesktopWebView>(weak.lock())) {
          self->timedOut(navigation);
        }
      });
  return navigation;
}

Navigation DesktopWebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
  Navigation navigation = beginLoad(baseURL.empty() ? "about:blank" : baseURL);
  // A null base address makes WebKit use about:blank, matching the address recorded by
  // beginLoad(). No timer is started, as the content is already here.
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(webView_), html.c_str(),
                            baseURL.empty() ? nullptr : baseURL.c_str());
  return navigation;
}

// Queues a delegate call for one navigation. If load 3 has finished and a delegate starts load 4
// before the queued finish runs, current_ is 4 and the finish of 3 is not delivered. Inside a
// stage, self.current_ therefore equals the navigation it was queued for.
void DesktopWebView::postStage(Navigation navigation, std::function<void(DesktopWebView&)> stage) {
  std::weak_ptr<View> weak = weak_from_this();
  RunLoop::main()->post([weak, navigation, stage = std::move(stage)] {
    auto self = std::static_pointer_cast<DesktopWebView>(weak.lock());  // alive for the call
    if (self && self->current_ == navigation) stage(*self);
  });
}

// Moves phase_ on by one step per signal and queues the matching delegate call. Signals that do
// not fit the current phase are leftovers of a load that has failed, timed out or been replaced,
// and are ignored. Redirects fall to the default case, so they do not count as a new start.
void DesktopWebView::onLoadChanged(int event) {
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      if (phase_ == Phase::WaitingStart) {
        phase_ = Phase::Provisional;
      } else if (phase_ == Phase::Retrying) {
        phase_ = Phase::Provisional;
        return;  // the same load again, now that the server's chain is accepted
      } else {
        // A navigation the page started itself (a link, a reload inside the page).
        if (timeout_) timeout_->invalidate();
        // A new number, so calls still queued for the previous page are dropped.
        current_ = next_++;
        phase_ = Phase::Provisional;
        const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(webView_));
        url_ = uri ? uri : "";
      }
      postStage(current_, [](DesktopWebView& self) {
        if (auto d = self.navigationDelegate()) {
          d->didStartProvisionalNavigation(self, self.current_);
        }
      });
      break;
    case WEBKIT_LOAD_COMMITTED:
      // A load that timed out is already Done here, so a late commit cannot follow the reported
      // failure.
      if (phase_ != Phase::Provisional) return;
      phase_ = Phase::Committed;
      if (timeout_) timeout_->invalidate();
      postStage(current_, [](DesktopWebView& self) {
        if (auto d = self.navigationDelegate()) d->didCommitNavigation(self, self.current_);
      });
      break;
    case WEBKIT_LOAD_FINISHED:
      // WebKit signals finished after a failed load too. The phase is Done by then, so the
      // delegate gets the failure alone.
      if (phase_ != Phase::Committed) return;
      phase_ = Phase::Done;
      postStage(current_, [](DesktopWebView& self) {
        if (auto d = self.navigationDelegate()) d->didFinishNavigation(self, self.current_);
      });
      break;
    default:
      break;
  }
}

bool DesktopWebView::onLoadFailed(const std::string&, int64_t code, const std::string& message) {
  WebViewError error{code, message};
  // The attempt that the accepted chain replaced ends as cancelled.
  if (tlsRetry_ && code == WebViewError::kCancelled) return true;
  // The phase decides which failure the delegate sees: before the commit it is a provisional one,
  // after it a plain one. In WaitingStart nothing is reported, which covers the cancelled end of a
  // load that the new one replaces.
  if (phase_ == Phase::Provisional) {
    phase_ = Phase::Done;
    if (timeout_) timeout_->invalidate();
    postStage(current_, [error](DesktopWebView& self) {
      if (auto d = self.navigationDelegate()) {
        d->didFailProvisionalNavigation(self, self.current_, error);
      }
    });
  } else if (phase_ == Phase::Committed) {
    phase_ = Phase::Done;
    postStage(current_, [error](DesktopWebView& self) {
      if (auto d = self.navigationDelegate()) d->didFailNavigation(self, self.current_, error);
    });
  }
  return true;  // no error page: the failure is the delegate's to handle
}

// Gives a server certificate that WebKit rejected a second check, against the extra CA file. If it
// passes, the certificate is accepted for this host and the load is started again; true tells
// WebKit the failure is handled. Returning false lets the normal failure path run.
bool DesktopWebView::onTlsErrors(const std::string& uri, void* certificatePointer) {
  auto* certificate = static_cast<GTlsCertificate*>(certificatePointer);
  std::string path;
  {
    std::lock_guard<std::mutex> lock(extraCa().mutex);
    // Copied under the lock, so the file is read and the chain verified without holding it.
    path = extraCa().path;
  }
  std::string host = hostOf(uri);
  // Only the first attempt of a provisional load is retried, which rules out an endless loop of
  // rejection and reload.
  if (phase_ != Phase::Provisional || tlsRetry_ || path.empty() || host.empty()) return false;
  GError* error = nullptr;
  GTlsDatabase* database = g_tls_file_database_new(path.c_str(), &error);
  if (!database) {
    std::fprintf(stderr, "DesktopWebView: cannot read the CA file %s: %s\n", path.c_str(),
                 error ? error->message : "");
    g_clear_error(&error);
    return false;
  }
  // The identity the certificate must match: a chain that leads to the CA but was issued for
  // another host name is rejected.
  GSocketConnectable* identity = g_network_address_new(host.c_str(), 443);
  // Zero flags means that the chain leads to a CA in the file and the certificate fits the host.
  // If the check itself fails, the flags are not zero either, so the error needs no look before it
  // is freed.
  GTlsCertificateFlags flags =
      g_tls_database_verify_chain(database, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                  identity, nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(identity);
  g_object_unref(database);
  if (flags != 0) return false;  // load-failed follows: a provisional failure
  auto* web = WEBKIT_WEB_VIEW(webView_);
  // The exception covers this certificate on this host and lives in the network session, so it
  // also holds for later loads that use the session.
  webkit_network_session_allow_tls_certificate_for_host(webkit_web_view_get_network_session(web),
                                                        certificate, host.c_str());
  tlsRetry_ = true;
  // Set before the reload, so its started signal is taken as the same navigation and the delegate
  // is not told of a second start. The timer from loadRequest() keeps running across the retry.
  phase_ = Phase::Retrying;
  webkit_web_view_load_uri(web, uri.c_str());
  return true;
}

void DesktopWebView::timedOut(Navigation navigation) {
  // Ignores a timer of an older navigation and a page that is already committed or done.
  if (navigation != current_ || (phase_ != Phase::WaitingStart && phase_ != Phase::Provisional &&
                                 phase_ != Phase::Retrying)) {
    return;
  }
  // Done before the load is stopped: the stop makes WebKit report a cancelled failure, which would
  // otherwise reach the delegate ahead of the timeout.
  phase_ = Phase::Done;
  webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(webView_));
  postStage(navigation, [](DesktopWebView& self) {
    if (auto d = self.navigationDelegate()) {
      d->didFailProvisionalNavigation(
          self, self.current_, WebViewError{WebViewError::kTimedOut, "The request timed out."});
    }
  });
}

void DesktopWebView::evaluateJavaScript(const std::string& script, EvaluateCompletion completion) {
  DH_ASSERT_MAIN_THREAD();
  struct Pending {
    EvaluateCompletion completion;
  };
  // Carries the completion through the C callback, which takes it into a unique_ptr and frees it
  // on each path, including cancellation.
  auto* pending = new Pending{std::move(completion)};
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(webView_), script.c_str(), static_cast<gssize>(script.size()), nullptr,
      nullptr, G_CANCELLABLE(cancellable_),
      +[](GObject* source, GAsyncResult* result, gpointer user) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(user));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // At most one of the two is set. A script that ends in undefined leaves both empty, while
        // one that returns null gives a JSON null.
        std::optional<nlohmann::json> json;
        std::optional<WebViewError> failure;
        bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error) {
          // A result that cannot be handed over gets its own code; every other error counts as an
          // exception in the script.
          int64_t code = error->domain == WEBKIT_JAVASCRIPT_ERROR &&
                                 error->code == WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT
                             ? WebViewError::kJavaScriptResultTypeIsUnsupported
                             : WebViewError::kJavaScriptExceptionOccurred;
          failure = WebViewError{code, error->message ? error->message : ""};
          g_error_free(error);
        } else if (value && !jsc_value_is_undefined(value)) {
          json = toJson(value);
        }
        if (value) g_object_unref(value);
        // A view that has gone away cancels its evaluations; their completions do not run.
        if (cancelled || !pending->completion) return;
        // Posted so the completion runs outside WebKit's callback. It holds no reference to the
        // view, so it still runs if the view goes away in between.
        RunLoop::main()->post([completion = std::move(pending->completion), json, failure] {
          completion(json, failure);
        });
      },
      pending);
}

}  // namespace platform::desktop
