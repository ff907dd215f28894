/*
 * Joins a view to an RTC room, shows the remote video in it, and keeps the session alive. A login
 * builds a room, settles the media server address (perhaps on a lookup thread), configures the
 * room and joins it in a step posted to the main loop. Room callbacks then drive subscription,
 * publishing and recovery before they reach the public listener. The wishes for mute, speaker,
 * publishing and subscription live in `rtcStatus_` and are applied again once remote video has a
 * size. `fieldsMutex_` guards the references and is released before listeners or the room are
 * called. A listener must be set with setRtcDelegate() before login().
 */
#include "core/rtc/DigitalHumanRtcView.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <utility>

#include "core/signalling/DigitalHumanClient.h"
#include "core/util/DHInet.h"
#include "core/util/DHLogger.h"
#include "core/util/DHUtilTool.h"
#include "platform/AudioSession.h"
#include "platform/RunLoop.h"

namespace tavelin {
namespace {

using namespace std::chrono_literals;

// A recovery posts its logout and then waits this long before logging in. The logout step has to
// run first: it empties `korvuRtcRoomApi_`, so running it after the login would throw away the new
// room.
constexpr auto kReloginDelay = 2s;
constexpr const char* kDisplayName = "digitalhuman";
// setParamSettings types applied at every login, in this order.
constexpr int32_t kParamTypes[] = {41, 18, 17, 10, 0, 9, 4, 31, 29};
// The audio-session mode for two-way video calls, as the RTC library names it.
constexpr const char* kVideoChatAudioSessionMode = "videoChat";

// A function-local static is built on first use, so the mutex already exists even when a static
// initialiser elsewhere calls the setter. The same holds for the three functions that follow this
// pattern.
std::mutex& wsStatusMutex() {
  static std::mutex m;
  return m;
}
// While this function is empty, webSocketStatus() asks the shared signalling client instead.
std::function<int64_t()>& wsStatusSource() {
  static std::function<int64_t()> source;
  return source;
}

std::mutex& resolverMutex() {
  static std::mutex m;
  return m;
}
DigitalHumanRtcView::HostResolver& resolverSlot() {
  static DigitalHumanRtcView::HostResolver resolver;
  return resolver;
}
// Returns a copy, so a slow lookup runs without the mutex held. Replacing the resolver meanwhile
// neither waits for that lookup nor changes it.
DigitalHumanRtcView::HostResolver hostResolver() {
  std::lock_guard<std::mutex> lock(resolverMutex());
  return resolverSlot();
}

// Runs the logins' name lookups off the main thread: on one resident thread while it is free
// (waking it costs far less than starting a thread), otherwise on a thread of their own, so a
// resolver that hangs delays no other lookup. Created on first use and never destroyed, like
// the threads it runs.
class LookupThreads {
 public:
  static LookupThreads& shared() {
    static LookupThreads* threads = new LookupThreads();
    return *threads;
  }

  // Claims the resident thread by setting `busy_` here, under the mutex, rather than when the
  // thread wakes. Two calls in quick succession therefore cannot both take it: the first fills
  // `next_`, the second finds `busy_` set and gets its own thread.
  void run(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!busy_) {
        busy_ = true;
        next_ = std::move(work);
        // The new thread may reach its wait only after the notification below. Nothing is lost,
        // because the wait checks `next_` first and finds the work already stored.
        if (!started_) {
          started_ = true;
          std::thread([this] { loop(); }).detach();
        }
        wake_.notify_one();
        return;
      }
    }
    std::thread(std::move(work)).detach();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return static_cast<bool>(next_); });
        // Emptying the slot makes the wait condition false again, so one piece of work cannot run
        // twice.
        work = std::exchange(next_, nullptr);
      }
      // Runs without the mutex, so that run() can still look at `busy_` and divert other lookups
      // while this one hangs.
      work();
      // This lock is declared after `work` and so is released before `work` is destroyed: whatever
      // the finished work captured is let go outside the mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  // A single slot, not a queue: it is filled only when `busy_` was false, so waiting work is never
  // overwritten.
  std::function<void()> next_;
  // True from the moment work is handed over until it has returned, not just while it is waiting
  // in `next_`.
  bool busy_ = false;
  bool started_ = false;
};

// A dotted-decimal IPv4 address: it resolves to itself without a lookup.
bool isIpv4Literal(const std::string& text) {
  in_addr address{};
  // inet_pton() accepts only the full form with four decimal parts and returns 0 for other text,
  // so a shortened numeric form counts as a name and goes to the lookup.
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The ready state of the shared signalling client's socket.
int64_t webSocketStatus() {
  // The source is copied under the lock and called after it, so it may itself call
  // setWebSocketStatusSource() without a deadlock.
  std::function<int64_t()> source;
  {
    std::lock_guard<std::mutex> lock(wsStatusMutex());
    source = wsStatusSource();
  }
  if (source) return source();
  return DigitalHumanClient::shareManager(false)->getWsStatus();
}

// The leading decimal digits of a JSON string (or a JSON number) as an integer; 0 without any.
int64_t leadingInteger(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  // A fraction is cut towards zero: 12.9 gives 12.
  if (value.is_number()) return static_cast<int64_t>(value.get<double>());
  // Null, booleans, arrays and objects all give 0, so a missing id ends up as user 0.
  if (!value.is_string()) return 0;
  const auto& text = value.get_ref<const std::string&>();
  // For the text " -42abc" the blank is skipped, the minus is noted, n becomes 4 and then 42, the
  // letter ends the loop and the result is -42. The text "a42" gives 0, since the loop stops
  // before it reads a digit.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (n > (INT64_MAX - 9) / 10) break;  // saturate rather than overflow
    n = n * 10 + (text[i] - '0');
  }
  return negative ? -n : n;
}

bool isPresentString(const nlohmann::json& value) {
  // The type test has to come first: get_ref() throws when the value holds another type.
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

std::string firstIdText(const std::optional<DigitalHumanRtcView::UserIds>& ids) {
  if (!ids || ids->empty()) return "(null)";
  return std::to_string(ids->front());
}

DHError rtcError(int64_t code, std::string message) {
  return DHError{DHError::kRtcDomain, code, std::move(message)};
}

}  // namespace

// --- Creation --------------------------------------------------------------------------------

std::shared_ptr<DigitalHumanRtcView> DigitalHumanRtcView::initWithFrame(
    const platform::Rect& frame, std::shared_ptr<RtcSettings> rtcSettings,
    std::shared_ptr<RtcParams> rtcParams) {
  // The constructor reads the settings without a check, so a null must be stopped here. Null
  // parameters are allowed; private_loginRtc() deals with them.
  if (!rtcSettings) return nullptr;
  return std::make_shared<DigitalHumanRtcView>(frame, std::move(rtcSettings), std::move(rtcParams));
}

DigitalHumanRtcView::DigitalHumanRtcView(const platform::Rect& frame,
                                         std::shared_ptr<RtcSettings> rtcSettings,
                                         std::shared_ptr<RtcParams> rtcParams)
    : platform::View(frame),
      rtcSettings_(std::move(rtcSettings)),
      rtcStatus_(RtcStatus::shareStatus()),
      rtcParamsSetting_(std::move(rtcParams)) {
  // 1 centres the video in fitVideoFrame(); 0 keeps its left or top edge, and other values its
  // right or bottom edge.
  rtcViewDirection = 1;
  loginStatus = false;
  // The flags start from what the host asked for and are switched off below when a permission is
  // missing. They carry the refusal onwards, because private_configureRoom() later sets hasAudio
  // and hasVideo to true whatever was asked.
  rtcStatus_->audioPublish = rtcSettings_->hasAudio;
  rtcStatus_->videoPublish = rtcSettings_->hasVideo;
  if (rtcStatus_->audioPublish && !DHUtilTool::isAccess("AUDIO")) {
    DHLogger::error("RTC-start rtc with hasAudio but do not has audio access");
    // No listener can be set yet: the error waits for setRtcDelegate().
    pendingErrors_.push_back(
        rtcError(DigitalHumanRtcInternalDelegate::kRtcPermissionCode, "启动rtc失败，没有音频权限"));
    rtcStatus_->audioPublish = false;
  }
  if (rtcSettings_->hasVideo && !DHUtilTool::isAccess("VIDEO")) {
    DHLogger::error("RTC-start rtc with hasVideo but do not has video access");
    pendingErrors_.push_back(
        rtcError(DigitalHumanRtcInternalDelegate::kRtcPermissionCode, "启动rtc失败，没有视频权限"));
    rtcStatus_->videoPublish = false;
  }
  // The callback captures nothing, so it does not depend on how long this view lives.
  if (DHLogger::getCallbackLevel() == 1) {
    korvu::KorvuRtcRoomApi::injectLogCallBack(
        [](const std::string& line) { DHLogger::log("%@", line); }, 1);
  }
}

DigitalHumanRtcView::~DigitalHumanRtcView() { DHLogger::log("RTC-dealloc"); }

// Affects lookups that begin later; one already running keeps its own copy. An empty resolver
// brings back DHInet::getIpFromDomain().
void DigitalHumanRtcView::setHostResolver(HostResolver resolver) {
  std::lock_guard<std::mutex> lock(resolverMutex());
  resolverSlot() = std::move(resolver);
}

void DigitalHumanRtcView::setWebSocketStatusSource(std::function<int64_t()> source) {
  std::lock_guard<std::mutex> lock(wsStatusMutex());
  wsStatusSource() = std::move(source);
}

// Needs a std::shared_ptr that already owns the view, so neither the constructor nor the
// destructor can use it. That is why the constructor stores its errors instead of posting them.
std::shared_ptr<DigitalHumanRtcView> DigitalHumanRtcView::self() {
  return std::static_pointer_cast<DigitalHumanRtcView>(shared_from_this());
}

// --- Field accessors -------------------------------------------------------------------------

std::shared_ptr<DigitalHumanRtcDelegate> DigitalHumanRtcView::delegate() const {
  // Like the accessors below, this returns a strong reference taken under the lock, so the caller
  // can use the object after the lock is gone. For the weakly held members the result is null once
  // the object has been destroyed.
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return delegate_.lock();
}
void DigitalHumanRtcView::setDelegate(const std::shared_ptr<DigitalHumanRtcDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  delegate_ = delegate;
}
std::shared_ptr<DigitalHumanRtcInternalDelegate> DigitalHumanRtcView::rtcDelegate() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return rtcDelegate_.lock();
}
void DigitalHumanRtcView::setRtcDelegate(
    const std::shared_ptr<DigitalHumanRtcInternalDelegate>& rtcDelegate) {
  std::vector<DHError> pending;
  {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    rtcDelegate_ = rtcDelegate;
    // The swap empties the store, so each stored error is reported once. Setting a null listener
    // leaves the errors in place for the next real one.
    if (rtcDelegate) pending.swap(pendingErrors_);
  }
  if (pending.empty()) return;
  // Posting lets setRtcDelegate() return before the first error arrives. The listener is looked up
  // again at delivery, so one replaced in between does not get them; its successor does.
  platform::RunLoop::main()->post(
      [weak = std::weak_ptr<DigitalHumanRtcView>(self()), pending = std::move(pending)] {
        auto view = weak.lock();
        if (!view) return;
        for (const auto& error : pending) view->sendRtcEvent(DH_RTC_ERROR, error);
      });
}
std::shared_ptr<RtcParams> DigitalHumanRtcView::rtcParams() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return rtcParams_;
}
void DigitalHumanRtcView::setRtcParams(std::shared_ptr<RtcParams> params) {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  rtcParams_ = std::move(params);
}
// These are the host app's own parameters, while rtcParams() holds the set used by the latest
// login. Login merges the two, and the media server address is read only from this one.
std::shared_ptr<RtcParams> DigitalHumanRtcView::rtcParamsSetting() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return rtcParamsSetting_;
}
void DigitalHumanRtcView::setRtcParamsSetting(std::shared_ptr<RtcParams> params) {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  rtcParamsSetting_ = std::move(params);
}
std::shared_ptr<korvu::KorvuRtcRoomApi> DigitalHumanRtcView::getKorvuRtcRoom() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return korvuRtcRoomApi_;
}
std::shared_ptr<korvu::RTCRemoteVideoView> DigitalHumanRtcView::remoteVideoView() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return remoteVideoView_;
}
std::shared_ptr<DHExternalCameraVideoCapture> DigitalHumanRtcView::externalCameraVideoCapture()
    const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return externalCameraVideoCapture_;
}
std::shared_ptr<platform::ImageView> DigitalHumanRtcView::localVideoView() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return localVideoView_.lock();
}
std::shared_ptr<platform::Layer> DigitalHumanRtcView::captureVideoPreviewLayer() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return captureVideoPreviewLayer_;
}
std::optional<DigitalHumanRtcView::UserIds> DigitalHumanRtcView::subscribeUserIds() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return subscribeUserIds_;
}
// The users to go back to: the last ones subscribed, or ones asked for before subscribing was
// possible. Unlike subscribeUserIds() it survives a user leaving, which is how room event 102
// recognises that user on return.
std::optional<DigitalHumanRtcView::UserIds> DigitalHumanRtcView::prevSubscribeUserIds() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return prevSubscribeUserIds_;
}

// Gives 0 when nothing is subscribed; pause() passes that on to the room as it is.
int64_t DigitalHumanRtcView::firstSubscribedUser() const {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  return subscribeUserIds_ && !subscribeUserIds_->empty() ? subscribeUserIds_->front() : 0;
}

void DigitalHumanRtcView::sendRtcEvent(int32_t event, const std::optional<DHError>& obj) {
  if (!platform::RunLoop::isMainThread()) {
    // From an RTC thread the event goes through the main loop, and the listener is looked up
    // there: a session view that has dropped this view meanwhile (it clears the listener on
    // the main thread) hears nothing of it.
    platform::RunLoop::main()->post(
        [weak = std::weak_ptr<DigitalHumanRtcView>(self()), event, obj] {
          if (auto me = weak.lock()) me->sendRtcEvent(event, obj);
        });
    return;
  }
  // On the main thread the listener is called before sendRtcEvent() returns. No field lock is held
  // by then, so it may call back into the view.
  if (auto listener = rtcDelegate()) listener->onDigitalHumanRtcEvent(event, obj);
}

// --- Login -----------------------------------------------------------------------------------

void DigitalHumanRtcView::login(std::shared_ptr<RtcParams> params) {
  auto setting = rtcParamsSetting();
  // The merge works on the caller's own object, not on a copy, so the caller sees the merged
  // values.
  if (params && setting) params->mergeWithDictionary(setting.get());
  // Without parameters from the caller the host's settings are used alone. If both are null,
  // private_loginRtc() logs the failure and stops.
  auto merged = params ? params : setting;
  setRtcParams(merged);
  DHLogger::log("RTC-更新rtcParams: %@", merged);
  private_loginRtc();
}

// Shared by login() and the delayed re-login, so it takes its parameters from `rtcParams_`. It
// ends in one of three ways: a configured host address goes straight to private_configureRoom(),
// an address or absent domain goes through private_mediaServerResolved() at once, and a name goes
// there later from the main loop.
void DigitalHumanRtcView::private_loginRtc() {
  auto params = rtcParams();
  DHLogger::log("RTC-启动，rtcParams: %@", params);
  if (!params) {
    DHLogger::error("RTC-启动失败，rtcParams为空");
    return;
  }
  if (!rtcDelegate()) {
    DHLogger::error("RTC-启动失败，已销毁");
    return;
  }
  // Stays set until the login step ends or the login is found to be over. Meanwhile
  // private_reconnect() drops reports, which would otherwise start a second login over this one.
  rtcStatus_->connecting = true;
  {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    // A new room has no subscriptions. If the old list stayed, subscribeStreaming() would take the
    // same user as already subscribed and never ask the new room for the stream.
    subscribeUserIds_.reset();
  }

  auto me = self();
  // A missing or non-string id or token becomes an empty string here, because get<std::string>()
  // would throw on it. The room receives this view as a weak listener, so the two do not keep each
  // other alive.
  auto room = korvu::KorvuRtcRoomApi::initSDKWithAppID(
      params->appId.is_string() ? params->appId.get<std::string>() : std::string(),
      params->clientToken.is_string() ? params->clientToken.get<std::string>() : std::string(),
      std::weak_ptr<korvu::KorvuRtcRoomDelegate>(
          std::static_pointer_cast<korvu::KorvuRtcRoomDelegate>(me)));
  // The room this one replaces is released after the lock: its destructor joins the room's
  // thread, which may be waiting for this same lock to report to the listener.
  std::shared_ptr<korvu::KorvuRtcRoomApi> replaced;
  {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    replaced = std::exchange(korvuRtcRoomApi_, room);
  }
  replaced.reset();

  // Media server: only the host app's own address counts; otherwise the room's UDP domain.
  auto setting = rtcParamsSetting();
  if (setting && isPresentString(setting->mediaServerIp)) {
    auto ip = setting->mediaServerIp.get<std::string>();
    DHLogger::log("mediaServerIp配置: %@", ip);
    room->setMediaServerIp(ip);
    private_configureRoom(room);
    return;
  }
  std::optional<std::string> domain;
  // find() is used only after the object check, and a "udpDomain" that is not a string counts as
  // absent.
  if (params->rtcExternalInfo.is_object()) {
    auto it = params->rtcExternalInfo.find("udpDomain");
    if (it != params->rtcExternalInfo.end() && it->is_string()) domain = it->get<std::string>();
  }
  if (!domain || domain->empty() || isIpv4Literal(*domain)) {
    // Nothing to look up: the address (or its absence) is known at once.
    private_mediaServerResolved(room, DHInet::getIpFromDomain(domain));
    return;
  }
  // A name lookup may take seconds: it runs off the main thread and the login continues on
  // the main loop with its answer, so a slow resolver never stalls the host's UI. The lookup
  // holds the view and the room weakly: a view dropped or logged out while the resolver is busy
  // is not kept alive by it.
  auto resolver = hostResolver();
  // Everything is captured by value, since private_loginRtc() has usually returned by the time the
  // work runs. The main loop is fetched here and carried along with it.
  LookupThreads::shared().run([resolver = std::move(resolver), name = *domain,
                               loop = platform::RunLoop::main(),
                               weak = std::weak_ptr<DigitalHumanRtcView>(me),
                               weakRoom = std::weak_ptr<korvu::KorvuRtcRoomApi>(room)]() mutable {
    auto ip = resolver ? resolver(name) : DHInet::getIpFromDomain(name);
    if (!loop) return;
    loop->post([weak = std::move(weak), weakRoom = std::move(weakRoom), ip = std::move(ip)] {
      // If the room has been released meanwhile, weakRoom.lock() passes null, which
      // private_mediaServerResolved() treats as a login that is over.
      if (auto view = weak.lock()) view->private_mediaServerResolved(weakRoom.lock(), ip);
    });
  });
}

void DigitalHumanRtcView::private_mediaServerResolved(
    const std::shared_ptr<korvu::KorvuRtcRoomApi>& room, const std::optional<std::string>& ip) {
  // The lock has to be recursive: the delayed re-login holds it while it calls private_loginRtc(),
  // which comes straight here when there is no name to look up.
  std::lock_guard<std::recursive_mutex> lock(loginLock_);
  // The room object serves as the login's identity. A login that is still current finds its own
  // room in the field; after a logout the field is null, and after a newer login it holds another
  // room.
  auto current = getKorvuRtcRoom();
  if (!room || current != room) {
    // A logout (or a newer login) came while the name was being looked up. After a logout
    // this login is over; a newer login owns `connecting` itself.
    if (!current) rtcStatus_->connecting = false;
    return;
  }
  // A failed lookup does not end the login: the room is configured without a media server address.
  if (ip && !ip->empty()) {
    DHLogger::log("域名解析完成: %@", *ip);
    room->setMediaServerIp(*ip);
  }
  private_configureRoom(room);
}

// Prepares the room before it is joined; the join itself waits for private_loginStep().
// `rtcSettings_` is changed in place, so the values set here stay for later logins.
void DigitalHumanRtcView::private_configureRoom(
    const std::shared_ptr<korvu::KorvuRtcRoomApi>& room) {
  auto me = self();
  auto& settings = *rtcSettings_;
  settings.enableMultiStream = false;
  // Nothing is published on joining. Publishing waits for remoteVideoView(), which calls
  // publishAudioStreaming() and publishVideoStreaming() once the remote video has a size.
  settings.isAutoPublish = false;
  settings.disableAudioMixWithOthers = true;
  // Both are on whatever the permissions say. Room event 101 then switches off local audio or the
  // camera according to `rtcStatus_`.
  settings.hasAudio = true;
  settings.hasVideo = true;
  // The settings must be complete before this loop, because each call hands over the whole object
  // together with one type.
  for (int32_t type : kParamTypes) room->setParamSettings(rtcSettings_, type);

  if (settings.hasVideo && !settings.isEnableExternalCapturer) {
    DHLogger::log("开启外部采集");
    settings.isEnableExternalCapturer = true;
    room->setParamSettings(rtcSettings_, korvu::RTC_PARAM_EXTERNAL_CAPTURER);
    room->setVideoCaptureFactory(std::static_pointer_cast<korvu::KorvuVideoCaptureFactory>(me));
  }

  room->enableAgc(false);
  room->setAudioSessionDelegate(
      std::static_pointer_cast<korvu::KorvuRtcRoomApiAudioSessionDelegate>(me));
  room->setAudioRecordDelegate(std::static_pointer_cast<korvu::KorvuRtcApiAudioRecordDelegate>(me));
  room->presetLoudSpeaker(rtcStatus_->speakLoud);
  room->setEngineStateStatistics(false);
  room->setAudioSessionMode(kVideoChatAudioSessionMode);

  // The login step creates and adds views: always on the main loop, after this call returns.
  platform::RunLoop::main()->post([me] { me->private_loginStep(); });
}

void DigitalHumanRtcView::private_loginStep() {
  sendRtcEvent(DH_RTC_INIT);
  auto room = getKorvuRtcRoom();
  auto params = rtcParams();
  if (!room || !params) {
    // A logout ran between the login and this step: nothing to join, but the login is over,
    // or every later recovery request would be dropped as overlapping this one.
    rtcStatus_->connecting = false;
    return;
  }

  auto me = self();
  auto remote = korvu::RTCRemoteVideoView::initWithDelegate(
      std::static_pointer_cast<korvu::RTCRemoteVideoViewDelegate>(me));
  std::shared_ptr<korvu::RTCRemoteVideoView> replaced;
  {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    replaced = std::exchange(remoteVideoView_, remote);
  }
  replaced.reset();  // outside the lock, as every replaced part
  // The remote view first fills this view; private_setCurrentVideoSize() refits it when the
  // video's proportions are known.
  remote->videoView()->setFrame(bounds());
  room->setRemoteDisplay(remote);
  addSubview(remote->videoView());

  if (params->rtcServerUrl.is_string()) {
    const auto& url = params->rtcServerUrl.get_ref<const std::string&>();
    if (auto address = signalServerAddress(url)) {
      room->setSignalServerWithUrl(*address, 0);
      room->setSignalServerUrlWithSSL(*address, 0, url.rfind("wss://", 0) == 0);
    } else {
      DHLogger::error("RTC-rtcServerUrl无效，不设置信令服务器: %@", url);
    }
  }

  room->loginRtcRoomWithRoomName(
      params->roomName.is_string() ? params->roomName.get<std::string>() : std::string(),
      leadingInteger(params->clientId), kDisplayName);
  // Recovery requests from the library's threads are posted to the main loop, so those raised
  // during the join run after this step and find the flag already cleared.
  rtcStatus_->connecting = false;
  loginStatus = true;
  // The new room has no published stream yet. Left true from an earlier room, this flag would keep
  // publishStreaming() from being called on this one.
  hasPublish = false;
}

std::optional<std::string> DigitalHumanRtcView::signalServerAddress(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  auto rest = url.substr(scheme + 3);
  auto path = rest.find("/janus");
  if (path == std::string::npos) return std::nullopt;
  return rest.substr(0, path);
}

// --- Room events -----------------------------------------------------------------------------

void DigitalHumanRtcView::onRoomEventUpdate(const korvu::RtcRoomEvent& event) {
  const int64_t type = event.rtcRoomEventType;
  const int64_t user = event.rtcRoomUserInfo.userID;
  DHLogger::log("RTC-onRoomEventUpdate: %ld %d", type, user);
  // Failure events end in private_reconnect(); the others apply stored wishes or are only logged.
  // Types without a case do nothing here but still reach the listener below.
  switch (type) {
    case 100:
      DHLogger::log("RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_ROOM_CREATED - 创建房间成功");
      break;
    case 101: {
      if (auto room = getKorvuRtcRoom()) {
        room->getUserAttribute(user);
        // The settings sent to the room had audio switched on, so a missing permission or a wish
        // not to publish has to be enforced here.
        if (!rtcStatus_->audioPublish) room->enableLocalAudio(false);
      }
      if (!rtcStatus_->videoPublish) {
        setCaptureEnabled(false);
        if (auto room = getKorvuRtcRoom()) room->muteCamera();
      }
      DHLogger::log("RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_ROOM_JOINED - 成功进入房间: %ld, %@",
                    user, event.rtcRoomUserInfo.userName);
      break;
    }
    case 102: {
      DHLogger::log("RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_USER_JOINED - 用户: %ld 进入房间",
                    user);
      // Must come before the subscriptions below: while the flag is false, subscribeStreaming()
      // only remembers the user and returns.
      rtcStatus_->enableSubscribe = true;
      subscribeAudio(rtcStatus_->subscribeAudio);
      auto prev = prevSubscribeUserIds();
      // With a remembered user 7, the arrival of user 9 changes nothing and the arrival of user 7
      // subscribes to 7. With nobody remembered, any arrival subscribes to the feed named in the
      // login parameters.
      if (prev && !prev->empty()) {
        DHLogger::log("RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_USER_JOINED - 上次拉流的用户： %ld",
                      prev->front());
        if (user == prev->front()) subscribeStreaming(true, prev);
      } else {
        subscribeStreaming(true, std::nullopt);
      }
      break;
    }
    case 103: {
      DHLogger::log("RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_USER_LEAVING - 用户: %ld 离开房间",
                    user);
      // Only the current subscription is cleared. When the user comes back, subscribeStreaming()
      // then no longer sees a duplicate, and the remembered list still names the user. The braces
      // of this case release the lock before the listener is called.
      std::lock_guard<std::mutex> lock(fieldsMutex_);
      if (subscribeUserIds_ && !subscribeUserIds_->empty() && subscribeUserIds_->front() == user)
        subscribeUserIds_.reset();
      break;
    }
    case 104:
      DHLogger::log("RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_RECEIVED_HANGUP - 收到服务器挂断通知");
      // A hang-up by the server asks for direct recovery: with the socket up, DH_RTC_FAILED is
      // sent at once instead of trying another login.
      private_reconnect(true);
      break;
    case 105:
      DHLogger::error("RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_RECEIVED_TIMEOUT - 获取房间状态超时");
      private_reconnect(false);
      break;
    case 106:
      DHLogger::error("RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_SENT_TIMEOUT - 发送信号超时");
      private_reconnect(false);
      break;
    case 107:
      DHLogger::log("RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_SENDING_MEDIA_OK - 开始发送音视频");
      // A mute chosen earlier may have found no room to apply it to, so it is applied again when
      // sending begins.
      mute(rtcStatus_->mute);
      break;
    case 109:
      DHLogger::error(
          "RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_PUBLISHE_STREAMING_ERROR - "
          "server端规定时间内未能收到client端推送上去的流");
      private_reconnect(false);
      break;
    case 110:
      DHLogger::log("RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_USEREVENTS_USER_JOINED - 用户加入: %d",
                    user);
      break;
    case 111:
      DHLogger::log("RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_USEREVENTS_USER_LEAVING - 用户离开: %d",
                    user);
      break;
    case 124:
      DHLogger::error(
          "RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_SUBSRIBE_DUPLICATE_FAIL - 重复订阅流");
      private_reconnect(false);
      break;
    case 128:
      DHLogger::log(
          "RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_REMOTE_MEDIA_OPERATE_SUCESS - "
          "远端用户媒体控制操作发送成功");
      // remoteVideoView() sends the same event, so the listener has to accept DH_RTC_OPEN more
      // than once in a session.
      sendRtcEvent(DH_RTC_OPEN);
      break;
    case 129:
      DHLogger::log(
          "RTC-onRoomEventUpdate: RTC_ROOM_EVENTS_REMOTE_MEDIA_OPERATE_FAIL - "
          "远端用户媒体控制操作失败");
      private_reconnect(false);
      break;
    default:
      break;
  }
  // Comes after the handling above, so the listener finds this view's own flags already updated.
  if (auto listener = delegate()) listener->onRoomEventUpdate(event);
}

void DigitalHumanRtcView::onPeerConnectStateUpdateWithType(int32_t type, int32_t stats) {
  const int32_t state = stats;
  const bool signal = state >= 150 && state <= 153;
  const bool media = state >= 200 && state <= 203;
  // Type 1 is heeded for the signal states only, type 2 for both ranges. A 203 that arrives with
  // type 1 is therefore forwarded but starts no recovery.
  if ((type == 1 && signal) || (type == 2 && (signal || media))) {
    switch (state) {
      case 150:
        DHLogger::log(
            "RTC-onPeerConnectStateUpdateWithType: RTC_SIGNAL_CHANNEL_STATS_ESTABLISHING - "
            "信号连接状态: 开启中");
        break;
      case 151:
        DHLogger::log(
            "RTC-onPeerConnectStateUpdateWithType: RTC_SIGNAL_CHANNEL_STATS_ESTABLISHED - "
            "信号连接状态: 开启成功");
        break;
      case 152:
        DHLogger::log(
            "RTC-onPeerConnectStateUpdateWithType: RTC_SIGNAL_CHANNEL_STATS_CLOSED - "
            "信号连接状态: 关闭");
        break;
      case 153:
        DHLogger::error(
            "RTC-onPeerConnectStateUpdateWithType: RTC_SIGNAL_CHANNEL_STATS_FAILED - "
            "信号连接状态: 开启失败");
        private_reconnect(false);
        break;
      case 200:
        DHLogger::log(
            "RTC-onPeerConnectStateUpdateWithType: RTC_MEDIA_CHANNEL_STATS_CONNECTING - "
            "媒体连接状态: 连接中");
        break;
      case 201:
        DHLogger::log(
            "RTC-onPeerConnectStateUpdateWithType: RTC_MEDIA_CHANNEL_STATS_CONNECTED - "
            "媒体连接状态: 连接成功");
        break;
      case 202:
        DHLogger::log(
            "RTC-onPeerConnectStateUpdateWithType: RTC_MEDIA_CHANNEL_STATS_DISCONNECTED - "
            "媒体连接状态: 未连接");
        break;
      case 203:
        DHLogger::error(
            "RTC-onPeerConnectStateUpdateWithType: RTC_MEDIA_CHANNEL_STATS_FAILED - "
            "媒体连接状态: 连接失败");
        private_reconnect(false);
        break;
      default:
        break;
    }
  }
  if (auto listener = delegate()) listener->onPeerConnectStateUpdateWithType(type, stats);
}

void DigitalHumanRtcView::onPeerConnectStateUpdate(int32_t state) {
  if (auto listener = delegate()) listener->onPeerConnectStateUpdate(static_cast<int64_t>(state));
}
void DigitalHumanRtcView::onStreamInfoUpdate(const korvu::RtcStreamInfo& info) {
  if (auto listener = delegate()) listener->onStreamInfoUpdate(info);
}
void DigitalHumanRtcView::onErrorInfoUpdate(int32_t code) {
  if (auto listener = delegate()) listener->onErrorInfoUpdate(code);
}
void DigitalHumanRtcView::onEngineStatisticsInfo(const korvu::RtcEngineStatistics& info) {
  if (auto listener = delegate()) listener->onEngineStatisticsInfo(info);
}
void DigitalHumanRtcView::onTextMessageArrival(const std::string& message) {
  if (auto listener = delegate()) listener->onTextMessageArrival(message);
}
void DigitalHumanRtcView::onTextMessageAttribute(const std::string& message,
                                                 const std::string& attribute) {
  if (auto listener = delegate()) listener->onTextMessageAttribute(message, attribute);
}

// --- Reconnection ----------------------------------------------------------------------------

void DigitalHumanRtcView::private_reconnect(bool direct) {
  if (!platform::RunLoop::isMainThread()) {
    // The decision reads the signalling client's socket state, which belongs to the main
    // thread; it also sees the login step's `connecting` change in order there. A view that has
    // gone meanwhile needs no recovery.
    platform::RunLoop::main()->post([weak = std::weak_ptr<DigitalHumanRtcView>(self()), direct] {
      if (auto me = weak.lock()) me->private_reconnect(direct);
    });
    return;
  }
  // The checks run from cheap to final: a login under way, a re-login already scheduled, attempts
  // used up, socket down, direct request. A report stopped by any of them leaves `reconnectCount`
  // as it was.
  if (rtcStatus_->connecting) return;
  // One failure often arrives as several reports (every handle of the room hung up, the
  // session timed out and then closed): while a re-login is already scheduled they belong to
  // the failure being recovered and must not use up a second attempt.
  if (reloginPending_) return;
  // The first failure raises the count to 1, the second to 2, and the third lands here and gives
  // up. Only a valid remote video size sets the count back to 0.
  if (reconnectCount >= 2) {
    DHLogger::error("RTC-reconnect error超过2次，开始重连webSocket");
    sendRtcEvent(DH_RTC_FAILED,
                 rtcError(DigitalHumanRtcInternalDelegate::kRtcFailedCode, "rtc启动失败"));
    return;
  }
  const int64_t wsStatus = webSocketStatus();
  // In the standard WebSocket ready states 0 is connecting, 2 closing and 3 closed. Only an open
  // socket is worth an RTC login, so the others wait for the socket's own recovery.
  if (wsStatus == 0 || wsStatus == 2 || wsStatus == 3) {
    DHLogger::error("RTC-reconnect，webSocket状态：%ld，等待webSocket重连，跳过", wsStatus);
    return;
  }
  DHLogger::log("RTC-reconnect，webSocket状态正常，开始重连rtc");
  if (direct) {
    DHLogger::log("RTC-reconnect，需要直接重连webSocket");
    sendRtcEvent(DH_RTC_FAILED,
                 rtcError(DigitalHumanRtcInternalDelegate::kRtcFailedCode, "rtc启动超过2次"));
    return;
  }
  ++reconnectCount;
  // Set before the logout, so that further reports of this failure, including any the logout
  // causes, are ignored until the delayed login runs.
  reloginPending_ = true;
  // The ordinary logout step runs, so the listener hears DH_RTC_CLOSE during a recovery too.
  logout();
  // Holds the view until the re-login has run; a view the session view dropped meanwhile
  // stops there with "RTC-启动失败，已销毁".
  platform::RunLoop::main()->postDelayed(kReloginDelay, [me = self()] {
    std::lock_guard<std::recursive_mutex> lock(me->loginLock_);
    // Cleared just before the login sets `connecting`. Both happen in one main-loop task, as do
    // the checks in private_reconnect(), so no report can slip in between.
    me->reloginPending_ = false;
    me->private_loginRtc();
  });
}

// --- Remote video ----------------------------------------------------------------------------

void DigitalHumanRtcView::remoteVideoView(korvu::RTCRemoteVideoView* view,
                                          platform::Size didChangeVideoSize) {
  const platform::Size size = didChangeVideoSize;
  const float width = static_cast<float>(size.width);
  const float height = static_cast<float>(size.height);
  // Written as a negated comparison so that NaN is rejected along with zero and negative sizes.
  if (!(width > 0) || !(height > 0)) {
    // Nothing to fit (the fitting divides by both) and nothing shown yet: wait for a real size.
    DHLogger::error("RTC-remoteVideoView: 视频尺寸无效, width: %f, height: %f", width, height);
    return;
  }
  DHLogger::log("RTC-remoteVideoView: 数字人启动成功, width: %f, height: %f", width, height);
  private_setCurrentVideoSize(width, height);
  // Video has arrived, so the recovery worked and the next failure gets its full two attempts
  // again.
  reconnectCount = 0;
  // From here to the publish calls the stored wishes are put into the room, with mute ahead of
  // publishing so that the microphone's stream starts with it in place. This happens on every size
  // change, so each step must bear being repeated.
  mute(rtcStatus_->mute);
  // Usually the remembered user is already the subscribed one, and the call ends there as a
  // duplicate. It has an effect when the subscription is missing or the wish is to have none.
  subscribeStreaming(rtcStatus_->subscribeStream, prevSubscribeUserIds());
  switchLoudSpeaker(rtcStatus_->speakLoud);
  publishAudioStreaming(rtcStatus_->audioPublish);
  publishVideoStreaming(rtcStatus_->videoPublish);
  sendRtcEvent(DH_RTC_OPEN);
  if (auto listener = delegate()) listener->remoteVideoView(view, size);
}

// Scales the video to cover the view and lets the overflow hang outside it. The video sizes must
// be above zero, as both are divisors; remoteVideoView() checks that.
platform::Rect DigitalHumanRtcView::fitVideoFrame(platform::Size viewSize, float videoWidth,
                                                  float videoHeight, int32_t direction) {
  const float viewWidth = static_cast<float>(viewSize.width);
  const float viewHeight = static_cast<float>(viewSize.height);
  const float scaleX = viewWidth / videoWidth;
  const float scaleY = viewHeight / videoHeight;
  float x = 0, y = 0, width = 0, height = 0;
  // The wider need decides. A 400 x 300 view with a 400 x 600 video gives scaleX 1 and scaleY 0.5,
  // so the width is 400, the height 600, and y is 0, -150 or -300 for direction 0, 1 or another
  // value.
  if (scaleX > scaleY) {
    width = viewWidth;
    height = scaleX * videoHeight;
    y = direction == 0 ? 0.0f : direction == 1 ? (viewHeight - height) * 0.5f : viewHeight - height;
  } else {
    // A 300 x 600 view with a 640 x 480 video gives scaleX 0.46875 and scaleY 1.25, so the height
    // is 600, the width 800, and x is 0, -250 or -500. Equal ratios also come here and leave no
    // overflow.
    height = viewHeight;
    width = scaleY * videoWidth;
    x = direction == 0 ? 0.0f : direction == 1 ? (viewWidth - width) * 0.5f : viewWidth - width;
  }
  return platform::Rect{x, y, width, height};
}

void DigitalHumanRtcView::private_setCurrentVideoSize(float videoWidth, float videoHeight) {
  // The frame belongs to a view: set it on the main loop, with the view's size at that time.
  std::weak_ptr<DigitalHumanRtcView> weak = self();
  platform::RunLoop::main()->post([weak, videoWidth, videoHeight] {
    auto me = weak.lock();
    if (!me) return;
    auto remote = me->remoteVideoView();
    if (!remote) return;
    // `rtcViewDirection` is read only now, so a change made after the size arrived still counts.
    remote->videoView()->setFrame(
        fitVideoFrame(me->frame().size, videoWidth, videoHeight, me->rtcViewDirection));
  });
}

// --- Stream controls -------------------------------------------------------------------------

void DigitalHumanRtcView::logout() {
  // Posted also from the main thread; the view stays alive until the step has run.
  platform::RunLoop::main()->post([me = self()] { me->private_logoutStep(); });
}

void DigitalHumanRtcView::private_logoutStep() {
  DHLogger::log("RTC-logout: %d", loginStatus.load());
  std::shared_ptr<korvu::RTCRemoteVideoView> remote;
  std::shared_ptr<korvu::KorvuRtcRoomApi> room;
  {
    // The references are taken out under the lock and used after it. From this point
    // getKorvuRtcRoom() returns null, which tells a lookup or login step still on its way that its
    // login is over.
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    // Forgetting the users makes the next login subscribe to its own feed instead of waiting for
    // someone from the old room.
    prevSubscribeUserIds_.reset();
    remote = std::move(remoteVideoView_);
    remoteVideoView_.reset();
    room = std::move(korvuRtcRoomApi_);
    korvuRtcRoomApi_.reset();
  }
  if (remote) remote->videoView()->removeFromSuperview();
  // `room` is a local, so this view's reference goes at the end of the function, with no field
  // lock held. Releasing a room joins its thread, which may itself be waiting for that lock.
  if (room) room->logoutRtcRoom();
  sendRtcEvent(DH_RTC_CLOSE);
  // Until event 102 of the next room, subscription requests are only remembered.
  rtcStatus_->enableSubscribe = false;
  resetAudioSessionMode();
}

void DigitalHumanRtcView::resetAudioSessionMode() {
  // The room may have switched the session to a call mode; errors leave it as it is.
  (void)platform::AudioSession::sharedInstance()->setMode(platform::AudioSessionMode::Default);
}

void DigitalHumanRtcView::pause(bool paused) {
  DHLogger::log("RTC-pause: %d", paused);
  // Sent for a resume as well as for a pause, so the listener cannot tell the two apart by the
  // event.
  sendRtcEvent(DH_RTC_CLOSE);
  const int64_t user = firstSubscribedUser();
  auto room = getKorvuRtcRoom();
  if (paused) {
    if (room) {
      // Acts on the room directly and leaves `audioPublish` alone, as the camera call below leaves
      // `videoPublish`. Going through the publish methods would overwrite the wishes that the
      // resume branch restores.
      room->enableLocalAudio(false);
      room->setRemoteAudioPlayState(0, user);
      room->setRemoteVideoPlayState(0, user);
    }
    setCaptureEnabled(false);
  } else {
    if (room) {
      room->setRemoteAudioPlayState(1, user);
      room->setRemoteVideoPlayState(1, user);
    }
    publishAudioStreaming(rtcStatus_->audioPublish);
    publishVideoStreaming(rtcStatus_->videoPublish);
  }
}

void DigitalHumanRtcView::publishAudioStreaming(bool flag) {
  DHLogger::log("RTC-publishAudioStreaming: %d", flag);
  // Without the permission even the stored wish stays unchanged, so a later replay cannot switch
  // audio on by this route.
  if (!DHUtilTool::isAccess("AUDIO")) return;
  rtcStatus_->audioPublish = flag;
  auto room = getKorvuRtcRoom();
  // Audio and video share one published stream: whichever is switched on first publishes it, and
  // the other finds `hasPublish` set.
  if (flag && !hasPublish) {
    if (room) room->publishStreaming();
    hasPublish = true;
  }
  // Switching off stops the local audio only; the stream itself stays published, so switching on
  // again needs no new publish.
  if (room) room->enableLocalAudio(flag);
}

void DigitalHumanRtcView::publishVideoStreaming(bool flag) {
  DHLogger::log("RTC-publishVideoStreaming: %d", flag);
  if (!DHUtilTool::isAccess("VIDEO")) return;
  rtcStatus_->videoPublish = flag;
  if (flag && !hasPublish) {
    if (auto room = getKorvuRtcRoom()) room->publishStreaming();
    hasPublish = true;
  }
  // The picture comes from the external capture, so video is switched by starting or stopping the
  // camera.
  setCaptureEnabled(flag);
}

void DigitalHumanRtcView::mute(bool flag) {
  DHLogger::log("RTC-mute: %d", flag);
  // onAudioRecord() reads this flag too, so muting also withholds recorded audio from the public
  // listener. The flag is kept without a room and applied later.
  rtcStatus_->mute = flag;
  if (auto room = getKorvuRtcRoom()) room->muteMicphone(flag);
}

void DigitalHumanRtcView::subscribeAudio(bool flag) {
  DHLogger::log("RTC-subscribeAudio: %d", flag);
  rtcStatus_->subscribeAudio = flag;
  // The room's call takes the opposite sense: wanting audio means not muting the speaker.
  if (auto room = getKorvuRtcRoom()) room->muteSpeaker(!flag);
}

void DigitalHumanRtcView::switchLoudSpeaker(bool flag) {
  DHLogger::log("RTC-switchLoudSpeaker: %d", flag);
  // Kept even without a room; private_configureRoom() presets the next room from it.
  rtcStatus_->speakLoud = flag;
  if (auto room = getKorvuRtcRoom()) {
    room->switchAudioCategaryWithSpeaker(flag);
    room->setSoundMode(flag ? 0 : 1);
  }
}

// Starts or stops pulling a user's stream and keeps the two user lists in step with the room.
// Lists are compared and logged by their first id only.
void DigitalHumanRtcView::subscribeStreaming(bool flag, std::optional<UserIds> byUserId) {
  UserIds list;
  if (!byUserId || byUserId->empty()) {
    // An empty list counts as none: the digital human's feed.
    auto params = rtcParams();
    if (!params || !isPresentString(params->feedId)) {
      DHLogger::error("RTC-subscribeStream error by without userId");
      return;
    }
    list = {leadingInteger(params->feedId)};
  } else {
    list = std::move(*byUserId);
  }
  DHLogger::log("RTC-subscribeStream: %d by userId: %@, and prevUserId: %@", flag, list.front(),
                firstIdText(subscribeUserIds()));
  // Stored before the check below, so a wish made too early is still there when remoteVideoView()
  // replays it.
  rtcStatus_->subscribeStream = flag;
  if (!rtcStatus_->enableSubscribe) {
    DHLogger::error("RTC-subscribeStream error by subscribe status is disabled");
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    // Event 102 picks this list up once subscribing is possible and its first user joins.
    prevSubscribeUserIds_ = list;
    return;
  }
  auto room = getKorvuRtcRoom();
  if (flag) {
    std::optional<UserIds> previous;
    {
      std::lock_guard<std::mutex> lock(fieldsMutex_);
      if (subscribeUserIds_ && !subscribeUserIds_->empty() &&
          subscribeUserIds_->front() == list.front()) {
        previous = subscribeUserIds_;
      }
    }
    if (previous) {
      DHLogger::error("RTC-subscribeStream error: %d", flag);
      return;
    }
    // Moving from user 5 to user 9 stops {5}, subscribes {9} and leaves both lists at {9}. After a
    // login there is nothing to stop and this is empty.
    auto stop = prevSubscribeUserIds();
    if (room) {
      room->stopSubscribeStreaming(stop);
      room->subsribeStreaming(list);
    }
    // Taken only after the room calls, because the room's thread may need the same lock to report
    // to this view.
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    subscribeUserIds_ = list;
    prevSubscribeUserIds_ = list;
  } else {
    if (room) room->stopSubscribeStreaming(list);
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    subscribeUserIds_.reset();
    // With both lists empty, the next user to join brings back the default feed rather than this
    // user.
    prevSubscribeUserIds_.reset();
  }
}

void DigitalHumanRtcView::initLocalPreview(const std::shared_ptr<platform::ImageView>& view) {
  std::lock_guard<std::mutex> lock(fieldsMutex_);
  // Held weakly, so the caller must keep the view alive. It has to be set before capture starts:
  // onCaptureSessionSetup() builds no preview when it finds none.
  localVideoView_ = view;
}

// --- Camera ----------------------------------------------------------------------------------

void DigitalHumanRtcView::setCaptureEnabled(bool enable) {
  // Does nothing until the library has called korvu_create(); pausing or publishing before then
  // touches no camera.
  if (auto capture = externalCameraVideoCapture()) capture->setEnable(enable);
}

std::shared_ptr<korvu::KorvuVideoCaptureDevice> DigitalHumanRtcView::korvu_create(
    const std::string& arg) {
  DHLogger::log("RTC-local korvu_create %@", arg);
  // The capture knows this view only as a weak observer, so there is no ownership cycle. It is
  // created switched off and waits for setCaptureEnabled(true).
  auto capture = DHExternalCameraVideoCapture::initWithFps(
      30, std::static_pointer_cast<DHLocalVideoObserverDelegate>(self()));
  std::shared_ptr<DHExternalCameraVideoCapture> replaced;
  {
    std::lock_guard<std::mutex> lock(fieldsMutex_);
    replaced = std::exchange(externalCameraVideoCapture_, capture);
  }
  // An earlier capture stops its camera outside the lock: its frames take the lock too.
  replaced.reset();
  return capture;
}

void DigitalHumanRtcView::korvu_destroy(std::shared_ptr<korvu::KorvuVideoCaptureDevice>) {
  // The view keeps its own reference to the capture here; korvu_create() is what replaces it.
  DHLogger::log("RTC-local korvu_destroy");
}

void DigitalHumanRtcView::onCaptureSessionSetup(
    const std::shared_ptr<platform::CaptureSession>& session) {
  if (!localVideoView()) return;
  DHLogger::log("RTC-onCaptureSessionSetup render local video view");
  // Layers belong to views: build the preview on the main loop.
  auto attach = [weak = std::weak_ptr<DigitalHumanRtcView>(self()), session] {
    auto me = weak.lock();
    if (!me) return;
    // Looked up again because the view may have gone since the check above. The layer is then
    // still made, with an empty frame, but attached to nothing.
    auto preview = me->localVideoView();
    auto layer = platform::CaptureVideoPreviewLayer::create(session);
    layer->setFrame(preview ? preview->bounds() : platform::Rect{});
    layer->setVideoGravity(platform::VideoGravity::ResizeAspectFill);
    {
      std::lock_guard<std::mutex> lock(me->fieldsMutex_);
      me->captureVideoPreviewLayer_ = layer;
    }
    if (preview) preview->layer()->addSublayer(layer);
  };
  // The session is not running yet at this point, so attaching at once puts the preview in place
  // before the first frame.
  if (platform::RunLoop::isMainThread()) {
    attach();
  } else {
    platform::RunLoop::main()->post(std::move(attach));
  }
}

void DigitalHumanRtcView::onLocalVideoArrival(const platform::PixelBuffer& pixelBuffer) {
  auto listener = delegate();
  // Leaving early spares the copy of a whole frame when nobody would receive it.
  if (!listener) return;
  // Copy the pixels while the buffer is locked, so the image outlives the recycled frame.
  std::optional<platform::Image> image;
  {
    platform::PixelBufferReadLock lock(pixelBuffer);
    const auto* base = static_cast<const uint8_t*>(lock.baseAddress(0));
    const size_t stride = lock.bytesPerRow(0);
    image = imageFromFrame(base, pixelBuffer.width(), pixelBuffer.height(), stride);
  }
  // The pixel buffer is already unlocked here, so a slow listener does not hold the lock. It does
  // still hold up the frame queue.
  if (image) listener->onCameraRecord(*image);
}

void DigitalHumanRtcView::onAudioRecord(std::span<const uint8_t> data, int32_t sampleRate,
                                        int32_t numOfChannels, int32_t bitDepth, uint32_t type) {
  if (rtcStatus_->mute) return;
  if (auto listener = delegate())
    listener->onAudioRecord(data, sampleRate, numOfChannels, bitDepth, type);
}

std::optional<platform::Image> DigitalHumanRtcView::imageFromFrame(const void* base, int width,
                                                                   int height, size_t stride) {
  // Each pixel takes 4 bytes, so a row of 640 pixels needs a stride of at least 2560. A longer
  // stride is accepted as row padding.
  if (!base || width <= 0 || height <= 0 || stride < static_cast<size_t>(width) * 4) {
    return std::nullopt;
  }
  // One pass: the buffer is built from the pixels, not zeroed first and then overwritten.
  const auto* bytes = static_cast<const uint8_t*>(base);
  // Copies whole rows with their padding, so the stride passed on stays valid: 2560 x 480 is
  // 1,228,800 bytes. `base` must point to at least stride x height readable bytes.
  auto pixels = std::make_shared<const platform::Image::Buffer>(
      bytes, bytes + stride * static_cast<size_t>(height));
  return platform::Image::create(width, height, stride, platform::PixelFormat::BGRX8,
                                 std::move(pixels));
}

// --- View hooks ------------------------------------------------------------------------------

void DigitalHumanRtcView::removeFromSuperview() {
  // This override adds only the log line; leaving the room takes a call to logout().
  DHLogger::log("RTC-removeFromSuperview");
  platform::View::removeFromSuperview();
}

}  // namespace tavelin
