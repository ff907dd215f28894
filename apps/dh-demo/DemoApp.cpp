/*
 * Runs one digital-human session from set-up to exit status. DemoApp::run() installs the
 * process-wide platform pieces, picks a given or an embedded service, and connects the view,
 * standard input and stop signals to the main loop; callbacks then drive everything until finish()
 * quits that loop. Progress arrives through the view's delegate calls and through kit log lines
 * that onKitLog() matches by text, possibly on other threads, hence the atomics and the mutex.
 * Requests wait in waiting_ until the session is ready, then in unanswered_ until a reply or
 * timeout. The view must be gone before the service stops and the platform pieces are withdrawn.
 */
#include "apps/dh-demo/DemoApp.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>

#include "apps/dh-demo/DemoDesktop.h"
#include "apps/dh-demo/EmbeddedService.h"
#include "apps/dh-demo/StdinReader.h"
#include "core/rtc/DigitalHumanRtcView.h"
#include "core/session/DigitalHumanView.h"
#include "core/signalling/DigitalHumanClient.h"
#include "core/util/DHCredentialMask.h"
#include "core/util/DHError.h"
#include "core/util/DHJsonUtil.h"
#include "core/util/DHLogger.h"
#include "core/util/DHUtilTool.h"
#include "korvu/KorvuRtcRoomFactory.h"
#include "korvu/RtcConnectState.h"
#include "korvu/net/NetRoomFactory.h"
#include "platform/AppInfo.h"
#include "platform/Http.h"
#include "platform/WebSocket.h"
#include "platform/WebView.h"
#include "platform/headless/HeadlessAppInfo.h"
#include "platform/headless/HeadlessWebView.h"

namespace dhdemo {

namespace {

using tavelin::Json;

// Returns null for an event without a name here; the caller then prints the bare number, so a new
// event still shows up in the timeline.
const char* cloudEventName(int32_t event) {
  switch (event) {
    case ombrel::DH_CLOUD_MODULES_LOADED:
      return "DH_CLOUD_MODULES_LOADED";
    case ombrel::DH_CLOUD_HEART_BEAT:
      return "DH_CLOUD_HEART_BEAT";
    case ombrel::DH_CLOUD_ERROR:
      return "DH_CLOUD_ERROR";
    case ombrel::DH_CLOUD_LINK:
      return "DH_CLOUD_LINK";
    case ombrel::DH_CLOUD_EXIT:
      return "DH_CLOUD_EXIT";
    case ombrel::DH_CLOUD_LOADING:
      return "DH_CLOUD_LOADING";
    case ombrel::DH_CLOUD_QUEUE_WAITING:
      return "DH_CLOUD_QUEUE_WAITING";
    case ombrel::DH_CLOUD_WS_CONNECTED:
      return "DH_CLOUD_WS_CONNECTED";
    default:
      return nullptr;
  }
}

// Null means no name is known for the state. onMeidaStatus() prints the number in either case and
// adds the name when there is one.
const char* mediaStateName(int64_t state) {
  switch (state) {
    case korvu::RTC_SIGNAL_CHANNEL_STATS_ESTABLISHING:
      return "signal channel establishing";
    case korvu::RTC_SIGNAL_CHANNEL_STATS_ESTABLISHED:
      return "signal channel established";
    case korvu::RTC_SIGNAL_CHANNEL_STATS_CLOSED:
      return "signal channel closed";
    case korvu::RTC_SIGNAL_CHANNEL_STATS_FAILED:
      return "signal channel failed";
    case korvu::RTC_MEDIA_CHANNEL_STATS_CONNECTING:
      return "media connecting";
    case korvu::RTC_MEDIA_CHANNEL_STATS_CONNECTED:
      return "media connected";
    case korvu::RTC_MEDIA_CHANNEL_STATS_DISCONNECTED:
      return "media disconnected";
    case korvu::RTC_MEDIA_CHANNEL_STATS_FAILED:
      return "media failed";
    default:
      return nullptr;
  }
}

// Searching backwards from position 0 can match at the very start and nowhere else, so a long line
// is not scanned when the prefix is absent.
bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The widget page the service serves beside its signalling endpoint: same host and port,
// http(s) for ws(s).
std::string widgetUrlFor(const std::string& url) {
  bool secure = startsWith(url, "wss://");
  std::string rest = url.substr(secure ? 6 : 5);
  // Without a path, query or fragment the search gives npos, and substr() then keeps the whole
  // rest as host and port.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  return std::string(secure ? "https://" : "http://") + authority + "/cloud/mobile/widget";
}

// JSON text of an object or an array, parsed as the kit parses service messages (nesting
// limited, so that no later walk over the value can run out of stack); absent otherwise.
std::optional<Json> parsed(std::string_view text) {
  return tavelin::DHJsonUtil::formatStringToDictionary(text);
}

// A message body as JSON: an object given as such, or JSON text of one in a string.
Json bodyOf(const Json& envelope) {
  // An absent body gives a null value, which callers test with is_null(). A string that does not
  // parse as an object or array stays the string it was, so its text can still be printed.
  auto it = envelope.find("body");
  if (it == envelope.end()) return Json();
  if (it->is_string()) {
    auto inner = parsed(it->get_ref<const std::string&>());
    return inner ? std::move(*inner) : *it;
  }
  return *it;
}

// Strings come out without JSON quotes and null as nothing, which suits timeline lines. Other
// values are dumped on one line; the replace handler matters because the default one throws on
// invalid UTF-8, and service messages decide what is in these strings.
std::string text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return std::string();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// SIGINT and SIGTERM end the session as /quit does: the handler only writes the signal's name
// as a line to a pipe, which a reader hands to the main loop. A second signal ends the process
// at once (the handler puts the default action back).
int signalPipe[2] = {-1, -1};

void onSignal(int sig) {
  // write() and signal() may change errno, and the interrupted code may be just about to read it,
  // so it is put back at the end.
  const int saved = errno;
  // A signal handler may use async-signal-safe calls alone, so the names are fixed arrays rather
  // than strings built here. The writes leave out the terminating zero byte: "SIGINT\n" goes out
  // as 7 bytes, and the newline completes the line for the reader.
  static constexpr char kInt[] = "SIGINT\n";
  static constexpr char kTerm[] = "SIGTERM\n";
  if (sig == SIGINT) {
    (void)!write(signalPipe[1], kInt, sizeof kInt - 1);
  } else {
    (void)!write(signalPipe[1], kTerm, sizeof kTerm - 1);
  }
  // Resets this one signal: after a SIGINT, a first SIGTERM still goes through the pipe.
  signal(sig, SIG_DFL);
  errno = saved;
}

// Rounds to two decimals, so 1.234 becomes "1.23 s".
std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", s);
  return buf;
}

}  // namespace

// The timeline is held by reference and has to outlive the app, including the callbacks that may
// still print during teardown.
DemoApp::DemoApp(DemoOptions options, DemoTimeline& timeline)
    : options_(std::move(options)), timeline_(timeline) {}

DemoApp::~DemoApp() = default;

void DemoApp::installPlatform() {
  // desktop_ records whether the desktop backend was really selected, not merely asked for. When
  // it was not, the headless web view creator below is installed and the run goes on without a
  // desktop window.
  if (options_.desktop) desktop_ = DemoDesktop::select(timeline_, options_.caFile);
  // The host app declares why it uses the microphone and camera, and the user has allowed both.
  auto app = std::make_shared<platform::HeadlessAppInfo>();
  app->setInfoValue(platform::AppInfo::kMicrophoneUsageKey, "dh-demo talks with the digital human");
  app->setInfoValue(platform::AppInfo::kCameraUsageKey, "dh-demo shows the digital human its user");
  app->setAuthorizationStatus(platform::CaptureMediaType::Audio,
                              platform::AuthorizationStatus::Authorized);
  app->setAuthorizationStatus(platform::CaptureMediaType::Video,
                              platform::AuthorizationStatus::Authorized);
  platform::AppInfo::setShared(app);

  // Sockets, HTTP requests and headless web pages each keep their own certificate setting, so the
  // file has to be given to all three. The socket options start from the current defaults so that
  // their other fields are kept.
  if (!options_.caFile.empty()) {
    auto socketOptions = platform::WebSocketFactory::defaultOptions();
    socketOptions.caFile = options_.caFile;
    platform::WebSocketFactory::setDefaultOptions(socketOptions);
    platform::HttpClient::shared()->setExtraCaFile(options_.caFile);
    platform::headless::HeadlessWebView::setExtraCaFile(options_.caFile);
  }

  // Headless web views run no script; each script the kit hands the page is shown instead.
  std::weak_ptr<DemoApp> weak = weak_from_this();
  if (!desktop_)
    platform::WebViewFactory::setCreator(
        [weak](const platform::Rect& frame,
               std::shared_ptr<platform::WebViewConfiguration> config) {
          // The creator and the script observer hold the app weakly: both can outlive this object,
          // and a strong pointer in the process-wide creator would keep the app alive until
          // restorePlatform().
          auto web = platform::headless::HeadlessWebView::create(frame, std::move(config));
          web->setScriptObserver([weak](const std::string& script) {
            if (auto self = weak.lock()) self->onScript(script);
          });
          return web;
        });

  // Every kit line reaches the callbacks (for the timeline); the console shows those the
  // chosen level lets through.
  tavelin::DHLogger::setLevel(1);
  // Copied out so that the console sink, which stays installed after the run, does not reach into
  // this object.
  const int level = options_.logLevel;
  tavelin::DHLogger::setConsoleSink([level](std::string_view line) {
    // Severity runs from 3 for errors down to 0 for lines without a known tag. A chosen level of 2
    // shows warnings and errors; levels 0 and 1 both show info and up, because the threshold is at
    // least 1; level 4 silences the console. Untagged lines are not printed at any level.
    int severity = line.starts_with(tavelin::DHLogger::kErrorTag)  ? 3
                   : line.starts_with(tavelin::DHLogger::kWarnTag) ? 2
                   : line.starts_with(tavelin::DHLogger::kInfoTag) ? 1
                                                                   : 0;
    if (level >= 4 || severity < std::max(level, 1)) return;
    // A string_view need not end in a zero byte, so its length is passed along with the pointer.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
  // Log lines come from any thread, also while the app goes away: each looks it up anew.
  tavelin::DHLogger::setLogDelegateWithError(
      [weak](const std::string&, const std::string& m) {
        if (auto self = weak.lock()) self->onKitLog(true, m);
      },
      {},
      [weak](const std::string&, const std::string& m) {
        if (auto self = weak.lock()) self->onKitLog(false, m);
      },
      {});
}

// Called at the end of run() and also when the embedded service fails to start, so it must work
// before any view exists. In the normal case it has to come after the view is gone, since the view
// may still log or use the rooms.
void DemoApp::restorePlatform() {
  // The console sink stays: it holds nothing of this object, and late lines (a view that
  // goes away after the loop) keep the chosen level.
  tavelin::DHLogger::setLogDelegateWithError({}, {}, {}, {});
  platform::WebViewFactory::setCreator({});
  if (media_) media_->uninstall();
  korvu::KorvuRtcRoomFactory::setFactory(nullptr);
}

namespace {

// These prefixes match the kit's send line byte for byte, with "action" as the first key of the
// envelope. If the kit changes the wording or the key order, the timeline loses its recognition
// lines without any error.
constexpr std::string_view kSendFace = "WS-发送: {\"action\":\"FACE_RECOGNITION\"";
constexpr std::string_view kSendGesture = "WS-发送: {\"action\":\"CAMERA_CAPTURE\"";

// "sent FACE_RECOGNITION: a PNG image of N bytes, request R" from the client's send line of a
// recognition envelope (its body holds the image in Base64).
std::string recognitionSent(const std::string& line) {
  const bool face = startsWith(line, kSendFace);
  std::string out = std::string("sent ") + (face ? "FACE_RECOGNITION" : "CAMERA_CAPTURE");
  // The body is JSON text inside a JSON string, so its quotes appear in the log line as backslash
  // and quote. The image's Base64 text therefore ends at the next backslash.
  static constexpr std::string_view kImage = "\\\"imageBase64\\\":\\\"";
  auto start = line.find(kImage);
  if (start != std::string::npos) {
    start += kImage.size();
    auto end = line.find('\\', start);
    if (end != std::string::npos) {
      size_t length = end - start;
      // Four Base64 characters carry three bytes, and each "=" of padding takes one off. A length
      // of 8 ending in "==" gives 8 / 4 * 3 = 6, less 2, so 4 bytes.
      size_t bytes = length / 4 * 3;
      if (length >= 1 && line[end - 1] == '=') --bytes;
      if (length >= 2 && line[end - 2] == '=') --bytes;
      out += ": a PNG image of " + std::to_string(bytes) + " bytes";
    }
  }
  // The pattern has plain quotes, so it finds the envelope's own requestId and not a key inside
  // the body, where the quotes are escaped.
  static constexpr std::string_view kId = "\"requestId\":\"";
  auto id = line.rfind(kId);
  if (id != std::string::npos) {
    id += kId.size();
    out += ", request " + line.substr(id, line.find('"', id) - id);
  }
  return out;
}

}  // namespace

// Turns chosen kit log lines into timeline lines and session progress. It may run on any thread,
// so it touches just atomics, the mutex-guarded lastFailure_ and the timeline; the main thread's
// plain fields must stay out of it. A line that matches no branch is dropped here, and the console
// sink handles it separately.
void DemoApp::onKitLog(bool error, const std::string& message) {
  static constexpr std::string_view kSessionEvent = "CLOUD-onDigitalHumanEventUpdate: ";
  static constexpr std::string_view kConnectFailed = "WS-连接失败: ";
  if (!error && startsWith(message, kSessionEvent)) {
    std::string name = message.substr(kSessionEvent.size());
    // notReadyReason() reads this flag to tell a room that was not joined from a widget page that
    // did not load.
    if (name == "DH_LIB_OPEN") humanOpened_.store(true);
    // fetch_add() returns the count before this line: 0 for the first close, which prints plainly,
    // and 1 or more for later ones, which get the remark.
    if (name == "DH_LIB_CLOSED" && closedSeen_.fetch_add(1) > 0) {
      // The view's destroy logs the session out, and its removal does once more.
      timeline_.line("session", name + " (again: the removal logs out too, as designed)");
    } else {
      timeline_.line("session", name);
    }
  } else if (error && startsWith(message, kConnectFailed)) {
    std::string what = message.substr(kConnectFailed.size());
    {
      // The lock covers just the assignment, so printing to the timeline does not happen while the
      // mutex is held.
      std::lock_guard<std::mutex> lock(failureMutex_);
      lastFailure_ = what;
    }
    timeline_.line("network", "connection failed: " + what);
  } else if (startsWith(message, "WS-开启重连")) {
    timeline_.line("network", "reconnecting");
  } else if (startsWith(message, "CLOUD-") && message.find("识别") != std::string::npos) {
    // Drops the 6 characters of "CLOUD-". The text searched for above is Chinese for
    // "recognition".
    timeline_.line("recognize", message.substr(6));
  } else if (!error && (startsWith(message, kSendFace) || startsWith(message, kSendGesture))) {
    timeline_.line("recognize", recognitionSent(message));
  } else if (startsWith(message, "未接收到widget onload消息")) {
    timeline_.line("widget", "page loaded (it runs no script here, so no \"onload\"): " + message);
  }
}

void DemoApp::onScript(const std::string& script) {
  // handleCommandReceived({"type":T,"message":M}) reads better as "handleCommandReceived T M".
  static constexpr std::string_view kCommand = "handleCommandReceived(";
  // The prefix test comes first, so back() is not called on an empty script. As the prefix ends in
  // "(", a script that also ends in ")" is at least one character longer, and the length computed
  // below cannot wrap around.
  if (startsWith(script, kCommand) && script.back() == ')') {
    Json call = parsed(std::string_view(script).substr(kCommand.size(),
                                                       script.size() - kCommand.size() - 1))
                    .value_or(Json());
    // A call that is not an object with a string type falls through and is printed as the raw
    // script.
    if (call.is_object() && call.value("type", Json()).is_string()) {
      timeline_.line("widget", "handleCommandReceived " + call["type"].get<std::string>() + " " +
                                   text(call.value("message", Json())));
      return;
    }
  }
  timeline_.line("widget", script);
}

bool DemoApp::onLoopback(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const std::string_view rest = std::string_view(url).substr(scheme + 3);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.substr(0, host.size()) == host &&
        (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Needs media_, so run() creates that first, and must come before the view is created so that the
// view finds this factory.
void DemoApp::installRooms(bool loopback) {
  korvu::net::NetRoomOptions roomOptions;
  roomOptions.caFile = options_.caFile;
  if (loopback) roomOptions.localAddresses = {"127.0.0.1"};
  // media_ gets the options before the factory is built from them, so that anything it sets there
  // reaches the rooms.
  media_->useIn(roomOptions);
  korvu::KorvuRtcRoomFactory::setFactory(std::make_shared<korvu::net::NetRoomFactory>(roomOptions));
}

// The app must already be owned by a shared_ptr: the callbacks get weak_from_this(), which would
// be empty otherwise, and they would then silently do nothing.
int DemoApp::run() {
  loop_ = platform::RunLoop::main();
  installPlatform();
  media_ = std::make_shared<DemoMedia>(timeline_, options_.snapshot, options_.record);
  media_->install();

  std::unique_ptr<EmbeddedService> service;
  if (options_.url) {
    url_ = *options_.url;
    widgetUrl_ = widgetUrlFor(url_);
    timeline_.line("service", url_);
    // A service on this machine (a simulator started by hand) serves its room's media on
    // loopback, which ICE leaves out unless it is told to use it.
    installRooms(onLoopback(url_));
  } else {
    // Held by a local of run(), so the embedded service lives through the main loop and is stopped
    // explicitly after the view is gone.
    service = std::make_unique<EmbeddedService>();
    std::string error;
    // Nothing but the platform pieces and media_ is set up at this point, so undoing those is
    // enough before leaving.
    if (!service->start(error)) {
      restorePlatform();
      std::fprintf(stderr, "dh-demo: %s\n", error.c_str());
      return kExitFailed;
    }
    url_ = service->url();
    widgetUrl_ = service->widgetUrl();
    // The embedded room's media stays on this machine: ICE on loopback only.
    installRooms(true);
    timeline_.line("service", "embedded simulator " + url_ + ", RTC room " + service->roomUrl());
  }

  auto settings = ombrel::OmbrelSettings::create();
  settings->webSocketUrl = url_;
  settings->widgetUrl = widgetUrl_;
  settings->showWidget = !options_.noWidget;
  settings->usingVideo = options_.video;
  // Credentials and project are set only when given, so that the settings otherwise keep the
  // values create() put there.
  if (options_.appId) settings->appId = *options_.appId;
  if (options_.appKey) settings->appKey = *options_.appKey;
  if (options_.token) settings->token = *options_.token;
  if (options_.projectId) settings->projectId = *options_.projectId;

  timeline_.line("start", "cloud sdk " + ombrel::OmbrelView::version() +
                              (options_.noWidget ? ", no widget" : ", widget " + widgetUrl_) +
                              (options_.video ? ", camera on" : ""));

  std::weak_ptr<DemoApp> weak = weak_from_this();
  StdinReader input(
      STDIN_FILENO, loop_,
      [weak](const std::string& line) {
        if (auto self = weak.lock()) self->onInputLine(line);
      },
      [weak] {
        if (auto self = weak.lock()) self->onInputClosed();
      });
  if (!input.start()) timeline_.line("input", "standard input cannot be read");

  std::unique_ptr<StdinReader> signals;
  struct sigaction oldInt {
  }, oldTerm{};
  // If no pipe can be made, no handler is installed and both signals keep their usual effect. The
  // reader is started before the handlers go in, so a signal does not arrive at a pipe without a
  // reader. O_CLOEXEC keeps the pipe out of programs this process may start.
  if (pipe2(signalPipe, O_CLOEXEC) == 0) {
    signals = std::make_unique<StdinReader>(
        signalPipe[0], loop_,
        [weak](const std::string& name) {
          if (auto self = weak.lock()) self->onStopSignal(name);
        },
        [] {});
    signals->start();
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &oldInt);
    sigaction(SIGTERM, &action, &oldTerm);
  }

  // ready_ is still false here, so these requests are queued in waiting_, ahead of anything typed
  // later, and go out in command-line order.
  for (const auto& request : options_.requests) sendWhenReady(request);

  window_ = platform::Window::create(desktop_ ? platform::Rect{0, 0, 480, 854}
                                              : platform::Rect{0, 0, 720, 1280});
  window_->makeKeyAndVisible();
  if (desktop_) {
    closeWatch_ = DemoDesktop::watch(*window_, [weak] {
      // Passes the current status on: closing the window after the session was ready gives
      // kExitReady, before that kExitFailed.
      if (auto self = weak.lock()) self->finish(self->status_, "", "window closed");
    });
  }
  view_ = ombrel::OmbrelView::initWithFrame(window_->bounds(), settings, nullptr);
  view_->delegate = weak_from_this();
  window_->addSubview(view_);
  if (!options_.noMediaLines)
    media_->start([weak]() -> std::shared_ptr<korvu::RTCRemoteVideoView> {
      // The path to the video view is looked up at each call, because the inner views may not
      // exist yet or may have gone; null stands for "no video view now".
      auto self = weak.lock();
      if (!self || !self->view_ || !self->view_->digitalHumanView) return nullptr;
      auto rtc = self->view_->digitalHumanView->digitalHumanRtcView;
      return rtc ? rtc->remoteVideoView() : nullptr;
    });

  // The timer is not cancelled when the session becomes ready; it checks ready_ instead and does
  // nothing.
  loop_->postDelayed(kReadyLimit, [weak] {
    auto self = weak.lock();
    if (self && !self->ready_)
      self->finish(kExitFailed, self->notReadyReason("30 seconds"), "not ready");
  });
  // The limit counts from here, not from the moment of readiness. With 10 seconds, a session not
  // ready by then fails; with 60, the 30-second ready limit ends it first.
  if (options_.seconds) {
    double limit = *options_.seconds;
    loop_->postDelayed(
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(limit)),
        [weak, limit] {
          auto self = weak.lock();
          if (!self) return;
          char buf[64];
          // %g prints no needless zeros: 10 gives "10 seconds" and 2.5 gives "2.5 seconds".
          std::snprintf(buf, sizeof buf, "%g seconds", limit);
          if (self->ready_) {
            self->finish(kExitReady, "", std::string(buf) + " passed");
          } else {
            self->finish(kExitFailed, self->notReadyReason(buf), "not ready");
          }
        });
  }

  loop_->run();

  // Input sources are stopped before the view is released, since the input commands call straight
  // into view_.
  if (closeWatch_) closeWatch_->invalidate();
  input.stop();
  if (signals) {
    // Teardown below may still take a moment: a signal now ends the process (default action).
    struct sigaction restore {};
    restore.sa_handler = SIG_DFL;
    sigemptyset(&restore.sa_mask);
    // The handlers must be out before the pipe is closed below; otherwise a late signal would
    // write to a closed descriptor, or to another file that had taken over its number.
    sigaction(SIGINT, &restore, nullptr);
    sigaction(SIGTERM, &restore, nullptr);
    signals->stop();
    signals.reset();
    close(signalPipe[0]);
    close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
  }
  view_->delegate.reset();
  // Weak pointers are taken while the view can still be reached; they show when the last owner has
  // let go. The wait below ends as soon as both have expired, and after 5 seconds at the latest.
  std::weak_ptr<ombrel::OmbrelView> viewGone = view_;
  std::weak_ptr<platform::View> widgetGone = view_->widgetWebview;
  view_->removeFromSuperview();
  view_.reset();
  window_.reset();
  // A posted step may still hold the view or the widget (the widget's load fallback for half a
  // second, a page reload for two). Let them run now: at process exit they would be destroyed
  // with the main loop, after the logger they log to.
  loop_->runUntil([&] { return viewGone.expired() && widgetGone.expired(); },
                  std::chrono::seconds(5));
  // The embedded service stops after the view, so it is still there to receive the logout the view
  // sends on its way out.
  if (service) service->stop();
  restorePlatform();
  return status_;
}

// Goes through the stages in the order they are reached: socket answer, room joined, widget page
// loaded. The first stage missing is the one reported.
std::string DemoApp::notReadyReason(const std::string& limit) const {
  std::string why = "the session did not become ready within " + limit + ": ";
  if (!wsConnected_) {
    std::lock_guard<std::mutex> lock(failureMutex_);
    return why + "no answer from the service at " + url_ +
           (lastFailure_.empty() ? std::string() : " (" + lastFailure_ + ")");
  }
  if (!humanOpened_.load()) {
    return why + "the service answered, but the RTC room" +
           (rtcUrl_.empty() ? std::string() : " at " + rtcUrl_) + " was never joined";
  }
  return why + "the digital human is up, but the widget page " + widgetUrl_ +
         " did not load (--no-widget runs without it)";
}

// The first call decides the exit status and the printed reason. Later ones return at once, so a
// timer, a signal and /quit may all arrive without harm. `why` goes to the timeline, while
// `reason` goes to standard error and is empty for a normal end.
void DemoApp::finish(int status, const std::string& reason, const std::string& why) {
  if (finished_) return;
  finished_ = true;
  status_ = status;
  timeline_.line("end", why);
  // The last frame and the recording, while the session's media is still there.
  if (media_) media_->finish();
  // The URL may carry a handshake token: the reason goes through the same mask as log lines.
  if (!reason.empty()) {
    std::fprintf(stderr, "dh-demo: %s\n", tavelin::DHCredentialMask::masked(reason).c_str());
  }
  // This only asks the loop to stop; the teardown happens in run() after the loop has returned, so
  // callers such as view callbacks do not destroy the view under themselves.
  loop_->quit();
}

void DemoApp::onOmbrelEventUpdate(int32_t event, const tavelin::DHEventObject& obj) {
  const char* name = cloudEventName(event);
  std::string line = name ? name : std::to_string(event);
  if (!obj.isAbsent()) line += " " + obj.description();
  // The event carries a boolean, and only true counts as ready. The explicit comparisons also keep
  // other JSON values out of both branches.
  if (event == ombrel::DH_CLOUD_MODULES_LOADED && obj.isJson() && obj.json() == false) {
    line += " (not yet: the page or the digital human is still on its way)";
  }
  timeline_.line("event", line);

  // The ready_ test makes this happen once; a repeated event is printed but does not send the
  // queue again.
  if (event == ombrel::DH_CLOUD_MODULES_LOADED && obj.isJson() && obj.json() == true && !ready_) {
    ready_ = true;
    status_ = kExitReady;
    timeline_.line("ready", "session up after " + seconds(timeline_.elapsedSeconds()));
    if (desktop_ && !options_.screenshot.empty()) {
      // Time for the page to draw over the video.
      std::weak_ptr<DemoApp> weak = weak_from_this();
      loop_->postDelayed(std::chrono::seconds(2), [weak] {
        if (auto self = weak.lock()) {
          DemoDesktop::screenshot(*self->window_, self->options_.screenshot, self->timeline_);
        }
      });
    }
    // The queue is moved out and cleared before sending, because endIfIdle() takes a non-empty
    // waiting_ as work still to do. The clear() is needed since a moved-from vector has no
    // guaranteed content.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (const auto& request : waiting) send(request);
    // Needed when input closed before readiness and nothing was asked: no reply would then come to
    // trigger the check.
    endIfIdle();
  } else if (event == ombrel::DH_CLOUD_WS_CONNECTED) {
    wsConnected_ = true;
  } else if (event == ombrel::DH_CLOUD_ERROR) {
    onError(obj);
  } else if (event == ombrel::DH_CLOUD_EXIT) {
    finish(ready_ ? kExitReady : kExitFailed,
           ready_ ? "" : "the widget page asked to exit before the session was ready",
           "the widget page asked to exit");
  }
}

// Ends the run early for errors that make waiting pointless. Once the session is ready, errors
// show up in the timeline but do not change the outcome.
void DemoApp::onError(const tavelin::DHEventObject& obj) {
  if (ready_ || !obj.isError()) return;
  const tavelin::DHError& e = obj.error();
  if (e.domain != tavelin::DHError::kURLErrorDomain) return;  // RTC trouble: the kit retries
  if (e.code == tavelin::DigitalHumanClient::kReconnectOvertimeCode ||
      e.code == tavelin::DigitalHumanClient::kWebSocketErrorCode) {
    std::string last;
    {
      std::lock_guard<std::mutex> lock(failureMutex_);
      // The logged failure is preferred to the error's own message when there is one. It is copied
      // under the lock, as log lines may replace it from another thread.
      last = lastFailure_;
    }
    finish(kExitFailed,
           "cannot reach the service at " + url_ + " (" + (last.empty() ? e.message : last) + ")",
           "service unreachable");
  } else if (e.code != ombrel::OmbrelView::kWidgetErrorCode) {
    // A widget error does not end the run here; if the page stays away, the ready limit reports
    // it.
    finish(
        kExitFailed,
        "the service refused the session: " + e.message + " (code " + std::to_string(e.code) + ")",
        "refused");
  }
}

void DemoApp::onMessage(const std::string& message) {
  // Anything that is not a JSON object is printed as it came and handled no further.
  Json envelope = parsed(message).value_or(Json());
  if (!envelope.is_object()) {
    timeline_.line("message", message);
    return;
  }
  // The type is checked before get(), which throws when the value is not a string.
  std::string action = envelope.value("action", Json()).is_string()
                           ? envelope["action"].get<std::string>()
                           : std::string("(no action)");
  std::string line = action;
  auto code = envelope.find("code");
  // A zero code is left out of the line; any other number is shown with the envelope's message.
  if (code != envelope.end() && code->is_number() && *code != 0) {
    line += " code " + text(*code) + " " + text(envelope.value("message", Json()));
  }
  Json body = bodyOf(envelope);
  if (!body.is_null()) line += " " + text(body);
  timeline_.line("message", line);
  if (action == "CONNECT" && body.is_object() && body.value("rtcServerUrl", Json()).is_string()) {
    // Kept so that notReadyReason() can name the room that was not joined.
    rtcUrl_ = body["rtcServerUrl"].get<std::string>();
  }

  if (action == "TEXT_QUERY" && body.is_object() && body.contains("content") &&
      body["content"].is_string()) {
    timeline_.line("answer", body["content"].get<std::string>());
  }
  auto id = envelope.find("requestId");
  // Replies are matched by request id, not by action, so a message without a string id cannot
  // settle a request.
  if (id != envelope.end() && id->is_string()) replyArrived(id->get<std::string>(), action, body);
}

void DemoApp::replyArrived(const std::string& requestId, const std::string&, const Json& body) {
  auto it = unanswered_.find(requestId);
  // Ids not sent from here, and replies that come after the time limit has removed the entry, are
  // ignored.
  if (it == unanswered_.end()) return;
  // A render is answered twice, when speaking starts and when it ends; wait for the end.
  if (it->second.kind == DemoRequest::Kind::Render && body.is_object() &&
      body.value("type", Json()) == "start") {
    return;
  }
  unanswered_.erase(it);
  // This may have been the last open request, in which case the run can end now.
  endIfIdle();
}

void DemoApp::onCameraRecord(const platform::Image& image) {
  // The counter is atomic because frames come on the kit's own threads; the old value 0 marks the
  // first frame, the only one printed.
  if (cameraFrames_.fetch_add(1) == 0) {
    timeline_.line("camera", "first frame " + std::to_string(image.width()) + "x" +
                                 std::to_string(image.height()));
  }
}

void DemoApp::onNetworkStatus(int64_t status) {
  timeline_.line("latency", std::to_string(status) + " ms");
}

void DemoApp::onMeidaStatus(int64_t state) {
  const char* name = mediaStateName(state);
  timeline_.line("media", std::to_string(state) + (name ? std::string(" ") + name : ""));
}

void DemoApp::onCommand(const Json& content) { timeline_.line("command", text(content)); }

void DemoApp::sendWhenReady(const DemoRequest& request) {
  if (ready_) {
    send(request);
  } else {
    waiting_.push_back(request);
  }
}

void DemoApp::send(const DemoRequest& request) {
  // The requests can come from the queue or directly from input; without a view there is nothing
  // to send to, and no entry is left behind in unanswered_.
  if (!view_) return;
  std::string id = tavelin::DHUtilTool::getUuid();
  // Recorded before the view is called, so that a reply arriving during the call already finds its
  // entry.
  unanswered_[id] = request;
  if (request.kind == DemoRequest::Kind::Query) {
    timeline_.line("say", request.text);
    view_->textQuery(std::optional<std::string>(id), std::optional<std::string>(request.text));
  } else {
    timeline_.line("render", request.text);
    view_->textRender(std::optional<std::string>(id), std::optional<std::string>(request.text));
  }
  std::weak_ptr<DemoApp> weak = weak_from_this();
  loop_->postDelayed(kReplyLimit, [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    // The timer holds the id, not an iterator, because the entry may have been erased by its reply
    // long before. A missing entry means the request is settled.
    auto it = self->unanswered_.find(id);
    if (it == self->unanswered_.end()) return;
    self->timeline_.line("no reply", "within 15 s to \"" + it->second.text + "\"");
    // The text has been printed by now; erasing the entry first would invalidate `it`. A lost
    // reply then no longer holds up the end of the run.
    self->unanswered_.erase(it);
    self->endIfIdle();
  });
}

void DemoApp::endIfIdle() {
  // With --seconds the run lasts that long; otherwise it ends once input has closed and
  // everything asked has been answered.
  if (options_.seconds || !inputClosed_ || !ready_ || !waiting_.empty() || !unanswered_.empty()) {
    return;
  }
  // For example, one piped question followed by end of input: the run stays up until that answer
  // arrives or times out, then ends with success.
  finish(kExitReady, "", "input closed and every reply arrived");
}

void DemoApp::onInputClosed() {
  // Closed input does not end the run by itself, as queued or unanswered requests may remain;
  // endIfIdle() decides.
  inputClosed_ = true;
  if (!options_.seconds) timeline_.line("input", "standard input closed");
  endIfIdle();
}

void DemoApp::onStopSignal(const std::string& name) {
  timeline_.line("input", name + ": ending the session as /quit does");
  // A stop after readiness counts as success and prints no reason; before it, the exit status is 1
  // and the reason names the signal.
  finish(ready_ ? kExitReady : kExitFailed,
         ready_ ? "" : "stopped by " + name + " before the session became ready", name);
}

void DemoApp::onInputLine(const std::string& line) {
  // A line already handed to the loop can still arrive after the end was decided; it is dropped.
  if (finished_) return;
  std::string trimmed = line;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.pop_back();
  size_t first = trimmed.find_first_not_of(" \t");
  // Lines of spaces and tabs alone are skipped. Past this point the text has at least one
  // character, so trimmed[0] below is valid.
  if (first == std::string::npos) return;
  trimmed.erase(0, first);
  if (trimmed[0] != '/') {
    sendWhenReady({DemoRequest::Kind::Query, trimmed});
    return;
  }
  // "/render  Hello there" splits into "/render" and "Hello there"; the spaces between are
  // removed. Trailing blanks are already gone, so whenever a space follows the command, the
  // argument is not empty.
  std::string command = trimmed.substr(0, trimmed.find(' '));
  std::string argument;
  if (command.size() < trimmed.size()) {
    argument = trimmed.substr(command.size());
    argument.erase(0, argument.find_first_not_of(' '));
  }
  if (command == "/render") {
    if (argument.empty()) {
      timeline_.line("input", "/render needs a text");
    } else {
      sendWhenReady({DemoRequest::Kind::Render, argument});
    }
  } else if (command == "/mute" || command == "/unmute") {
    bool mute = command == "/mute";
    timeline_.line("input", mute ? "microphone muted" : "microphone unmuted");
    // Unlike questions and renders, this and the commands below are not queued: they go to the
    // view at once, ready or not.
    view_->mute(mute);
  } else if (command == "/pause") {
    timeline_.line("input", "pause");
    view_->pause();
  } else if (command == "/resume") {
    timeline_.line("input", "resume");
    view_->resume();
  } else if (command == "/face") {
    timeline_.line("input", "face recognition");
    view_->faceRecognition();
  } else if (command == "/gesture") {
    timeline_.line("input", "gesture recognition");
    view_->gestureRecognition();
  } else if (command == "/quit") {
    finish(ready_ ? kExitReady : kExitFailed,
           ready_ ? "" : "stopped before the session became ready", "/quit");
  } else {
    timeline_.line("input", "unknown command " + command +
                                " (commands: /render TEXT, /mute, /unmute, /pause, /resume, /face, "
                                "/gesture, /quit)");
  }
}

}  // namespace dhdemo
