#include "cloud/OmbrelView.h"

#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

#include "cloud/AudioFrameBatcher.h"
#include "cloud/Connect.h"
#include "cloud/ConnectParameters.h"
#include "core/rtc/DigitalHumanRtcView.h"
#include "core/rtc/RtcSettings.h"
#include "core/session/DigitalHumanView.h"
#include "core/signalling/ClientConfig.h"
#include "core/util/DHBase64.h"
#include "core/util/DHError.h"
#include "core/util/DHLogger.h"
#include "core/util/DHUtilTool.h"
#include "core/widget/DHWidgetWebView.h"
#include "platform/Image.h"
#include "platform/ImageView.h"
#include "platform/PngEncoder.h"
#include "platform/RunLoop.h"

namespace ombrel {

using tavelin::DHEventObject;
using tavelin::DHJsonUtil;
using tavelin::DHLogger;
using tavelin::Json;

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (shortest form, no
// surrogates, at most U+10FFFF), or 0 when there is none; `valid` is how many of its first
// bytes could start one (at least 1), so a broken sequence is replaced as one unit.
size_t utf8Sequence(std::string_view s, size_t& valid) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  valid = 1;
  if (b0 < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return 0;
    const unsigned char b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    valid = i + 1;
  }
  return len;
}

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD; absent when it is well formed.
std::optional<std::string> repairedUtf8(std::string_view text) {
  std::string out;
  bool repaired = false;
  for (size_t i = 0; i < text.size();) {
    size_t valid = 1;
    const size_t len = utf8Sequence(text.substr(i), valid);
    if (len == 0) {
      if (!repaired) out.assign(text.substr(0, i));
      repaired = true;
      out += "\xEF\xBF\xBD";
      i += valid;
      continue;
    }
    if (repaired) out.append(text.substr(i, len));
    i += len;
  }
  if (!repaired) return std::nullopt;
  return out;
}

// `text` as well-formed UTF-8; when it was not, one error line names `field` (never the value,
// which may be a credential).
std::string validText(std::string_view text, std::string_view field) {
  auto repaired = repairedUtf8(text);
  if (!repaired) return std::string(text);
  DHLogger::error("CLOUD-%@不是有效的UTF-8文本，无效字节已替换为U+FFFD", std::string(field));
  return std::move(*repaired);
}

// Every string in `value` (keys included) as well-formed UTF-8, as validText() does; an error
// line names the top-level field. Settings and parameters nest only a few levels: deeper
// values are left as they are (and then fail to be written, as before).
void makeValidText(Json& value, std::string_view field, int depth = 0) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (repairedUtf8(text)) text = validText(text, field);
  } else if (value.is_array() && depth < 8) {
    for (auto& element : value) makeValidText(element, field, depth + 1);
  } else if (value.is_object() && depth < 8) {
    Json fixed = Json::object();
    for (auto& [key, element] : value.items()) {
      const std::string name = depth == 0 ? validText(key, "key") : validText(key, field);
      makeValidText(element, depth == 0 ? std::string_view(name) : field, depth + 1);
      fixed[name] = std::move(element);
    }
    value = std::move(fixed);
  }
}

// A widget "content" value as a boolean: booleans keep their value, numbers are true when not
// 0, text is true when (after blanks, a sign and leading zeros) it starts with Y, y, T, t or a
// digit 1 to 9; anything else is false.
bool contentAsBool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<int64_t>() != 0;
  if (value.is_number()) return value.get<double>() != 0.0;
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  if (i >= s.size()) return false;
  const char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// A widget "content" value as text: text unchanged, a number in decimal, a boolean as "1" or
// "0", an absent value as the empty string, a map or list as its JSON text.
std::string contentAsText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_null()) return {};
  return DHJsonUtil::stringValue(value).value_or(std::string());
}

// The map of an object posted as JSON text; absent when it is not text of an object.
std::optional<Json> objectFromText(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  auto parsed = DHJsonUtil::formatStringToDictionary(value.get_ref<const std::string&>());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// The member `key` of an object, in place; null when `map` is null, not an object or lacks it.
const Json* memberOf(const Json* map, const char* key) {
  if (!map || !map->is_object()) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &*it;
}

bool isText(const Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

Json valueOrNull(const Json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? Json(nullptr) : *it;
}

const char* sessionEventName(int32_t event) {
  switch (event) {
    case tavelin::DH_LIB_OPENING:
      return "DH_LIB_OPENING";
    case tavelin::DH_LIB_WS_OPEN:
      return "DH_LIB_WS_OPEN";
    case tavelin::DH_LIB_WS_SUCCESS:
      return "DH_LIB_WS_SUCCESS";
    case tavelin::DH_LIB_RTC_INIT:
      return "DH_LIB_RTC_INIT";
    case tavelin::DH_LIB_ERROR:
      return "DH_LIB_ERROR";
    case tavelin::DH_LIB_CLOSING:
      return "DH_LIB_CLOSING";
    case tavelin::DH_LIB_CLOSED:
      return "DH_LIB_CLOSED";
    default:
      return nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------------------- lifecycle

std::shared_ptr<OmbrelView> OmbrelView::initWithFrame(
    const platform::Rect& frame, std::shared_ptr<OmbrelSettings> settings,
    std::shared_ptr<platform::ImageView> background) {
  auto view = std::make_shared<OmbrelView>(frame);
  DHLogger::log("cloud sdk version: %@", version());
  view->ombrelSettings = std::move(settings);
  view->backgroundImage = std::move(background);
  return view;
}

OmbrelView::OmbrelView(const platform::Rect& frame) : platform::View(frame) {}

OmbrelView::~OmbrelView() { DHLogger::log("CLOUD-dealloc"); }

std::string OmbrelView::version() {
#ifdef OMBREL_VERSION
  return OMBREL_VERSION;
#else
  return "0.0.0";
#endif
}

std::shared_ptr<OmbrelView> OmbrelView::self() {
  return std::static_pointer_cast<OmbrelView>(shared_from_this());
}

void OmbrelView::notify(int32_t event, const DHEventObject& obj) {
  if (auto l = listener()) l->onOmbrelEventUpdate(event, obj);
}

void OmbrelView::willMoveToSuperview(const std::shared_ptr<platform::View>& newSuperview) {
  platform::View::willMoveToSuperview(newSuperview);
  if (!newSuperview) return;
  private_initDigitalHuman();
  private_initWidgetWebView();
  private_initHeatBeat();
}

void OmbrelView::removeFromSuperview() {
  auto keep = self();
  platform::View::removeFromSuperview();
  destroy();
}

void OmbrelView::private_initDigitalHuman() {
  auto session = tavelin::DigitalHumanView::initWithFrame(bounds(), backgroundImage);
  digitalHumanView = session;
  session->delegate = std::weak_ptr<tavelin::DigitalHumanDelegate>(self());
  addSubview(session);

  const std::string connectMessage = private_getConnectMessage();

  auto config = std::make_shared<tavelin::ClientConfig>();
  config->url = ombrelSettings->webSocketUrl;
  config->heartbeatEnabled = true;
  config->heartbeatIntervalSeconds = 5;
  config->reconnectEnabled = true;
  config->maxReconnectTimes = 5;
  config->reconnectSleepSeconds = 3;
  config->connectTimeoutSeconds = 30;

  auto rtc = tavelin::RtcSettings::create();
  rtc->hasAudio = ombrelSettings->usingAudio;
  rtc->hasVideo = ombrelSettings->usingVideo;
  rtc->isExportAudioRecord = !ombrelSettings->pullAudioFromRtc;
  rtc->audioSampleRate = 16000;
  DHLogger::log("CLOUD-isAutoPublish: %d, hasAudio: %d", rtc->isAutoPublish ? 1 : 0,
                rtc->hasAudio ? 1 : 0);

  session->login(connectMessage, config, rtc, ombrelSettings->rtcParams);
}

void OmbrelView::private_initWidgetWebView() {
  if (!ombrelSettings->showWidget) return;
  platform::Rect frame = ombrelSettings->widgetFrame;
  if (frame == platform::Rect()) {
    const platform::Rect own = this->frame();
    frame = platform::Rect(0, 30, own.size.width, own.size.height - 30);
  }
  const std::string url = DHJsonUtil::stringValue(ombrelSettings->widgetUrl).value_or("");
  auto widget = tavelin::DHWidgetWebView::initWithFrame(frame, url);
  widgetWebview = widget;
  widget->delegate = std::weak_ptr<tavelin::DHWidgetWebViewDelegate>(self());
  addSubview(widget);
}

void OmbrelView::private_initHeatBeat() {
  // The tick holds the view weakly: a view that went away without removal stops its timer.
  std::weak_ptr<OmbrelView> weak = self();
  heartTimer =
      platform::RunLoop::main()->schedule(kHeartBeatInterval, true, [weak](platform::Timer& timer) {
        if (auto view = weak.lock()) {
          view->private_onHeartBeat();
        } else {
          timer.invalidate();
        }
      });
}

void OmbrelView::private_onHeartBeat() { notify(DH_CLOUD_HEART_BEAT); }

void OmbrelView::private_onLoading(bool loading) {
  if (isLoading == loading) return;
  isLoading = loading;
  notify(DH_CLOUD_LOADING, Json(loading));
}

void OmbrelView::private_onModulesLoaded() {
  const bool ready = (isWidgetLoaded || !ombrelSettings->showWidget) && isDigitalHumanLoaded;
  if (ready && isWidgetLoaded && widgetWebview) {
    Json map = DHJsonUtil::formatModelToDictionary(*ombrelSettings);
    makeValidText(map, "");
    const std::string settingsText = DHJsonUtil::formatDictionaryToString(map).value_or("{}");
    widgetWebview->sendCommand("ONINIT", Json(settingsText));
  }
  notify(DH_CLOUD_MODULES_LOADED, Json(ready));
}

void OmbrelView::destroy() {
  DHLogger::log("CLOUD-destroy");
  if (auto session = digitalHumanView) {
    session->logout();
    session->removeFromSuperview();
    session->delegate.reset();
    digitalHumanView.reset();
    tavelin::DigitalHumanRtcView::resetStatus();
  }
  if (auto widget = widgetWebview) {
    widget->removeFromSuperview();
    widgetWebview.reset();
  }
  if (auto timer = heartTimer.lock()) timer->invalidate();
  heartTimer.reset();
}

void OmbrelView::pause() {
  DHLogger::log("CLOUD-pause");
  if (digitalHumanView) digitalHumanView->pause(true);
}

void OmbrelView::resume() {
  DHLogger::log("CLOUD-resume");
  if (digitalHumanView) digitalHumanView->pause(false);
  private_onHeartBeat();
}

void OmbrelView::resetAudioDeviceConfigure() {
  DHLogger::log("CLOUD-resetAudioDeviceConfigure");
  if (!digitalHumanView) return;
  if (auto room = digitalHumanView->getRtcRoom()) room->resetAudioDeviceConfigure();
}

// ---------------------------------------------------------------------------- CONNECT

std::string OmbrelView::private_getConnectMessage() const {
  Json map = DHJsonUtil::formatModelToDictionary(*ombrelSettings);
  makeValidText(map, "");
  auto parameters = ConnectParameters::initWithDictionary(map);
  parameters->pickAudioMode = ombrelSettings->pressPickAudioEnabled ? "pressButton" : "free";
  if (parameters->resolutionWidth % 2 == 1) parameters->resolutionWidth += 1;
  if (parameters->resolutionHeight % 2 == 1) parameters->resolutionHeight += 1;
  auto connect = Connect::initWithDictionary(map);
  connect->parameters = parameters;
  const std::string body = DHJsonUtil::formatModelToString(*connect).value_or("{}");
  return DHJsonUtil::formatDictionaryToString(Json{{"action", "CONNECT"}, {"body", body}})
      .value_or("");
}

// ---------------------------------------------------------------------------- session events

void OmbrelView::onDigitalHumanEventUpdate(int32_t event, const DHEventObject& obj) {
  {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    pendingEvents_.emplace_back(event, obj);
  }
  auto loop = platform::RunLoop::main();
  if (loop->isLoopThread()) {
    drainSessionEvents();
  } else {
    std::weak_ptr<OmbrelView> weak = std::static_pointer_cast<OmbrelView>(weak_from_this().lock());
    loop->post([weak] {
      if (auto view = weak.lock()) view->drainSessionEvents();
    });
  }
}

void OmbrelView::drainSessionEvents() {
  // An event raised while one is being handled (from a call the handling makes) waits for the
  // outer loop, so events are handled one at a time in arrival order.
  if (drainingEvents_) return;
  drainingEvents_ = true;
  auto keep = self();
  for (;;) {
    std::pair<int32_t, DHEventObject> next;
    {
      std::lock_guard<std::mutex> lock(eventsMutex_);
      if (pendingEvents_.empty()) break;
      next = std::move(pendingEvents_.front());
      pendingEvents_.pop_front();
    }
    handleSessionEvent(next.first, next.second);
  }
  drainingEvents_ = false;
}

void OmbrelView::handleSessionEvent(int32_t event, const DHEventObject& obj) {
  private_onLoading(event != tavelin::DH_LIB_OPEN);
  if (event != tavelin::DH_LIB_OPEN) {
    isDigitalHumanLoaded = false;
    if (const char* name = sessionEventName(event)) {
      DHLogger::log("CLOUD-onDigitalHumanEventUpdate: %@", std::string(name));
    }
    switch (event) {
      case tavelin::DH_LIB_OPENING:
        isWsConnect = false;
        isReconnected = true;
        break;
      case tavelin::DH_LIB_WS_SUCCESS:
        isWsConnect = true;
        notify(DH_CLOUD_WS_CONNECTED);
        break;
      case tavelin::DH_LIB_ERROR:
        notify(DH_CLOUD_ERROR, obj);
        break;
      case tavelin::DH_LIB_RTC_CLOSE:
        isRtcLogin = false;
        break;
      default:
        break;
    }
    return;
  }
  isDigitalHumanLoaded = isReconnected;
  if (isDigitalHumanLoaded) private_onModulesLoaded();
  isRtcLogin = true;
  DHLogger::log("CLOUD-onDigitalHumanEventUpdate: DH_LIB_OPEN");
  if (!ombrelSettings->pressPickAudioEnabled && digitalHumanView) digitalHumanView->mute(false);
  isReconnected = false;
  sendCommand("RTC_STATUS", Json{{"successed", true}});
}

// ---------------------------------------------------------------------------- service messages

void OmbrelView::onMessage(const tavelin::DHMessage& message) {
  // Every message goes on, a binary frame as its bytes (it is not JSON, so the page gets it as
  // a string).
  if (message.isText()) {
    handleServiceMessage(message);
  } else {
    const auto& bytes = message.bytes();
    handleServiceMessage(tavelin::DHMessage(std::string(bytes.begin(), bytes.end())));
  }
}

void OmbrelView::handleServiceMessage(const tavelin::DHMessage& message) {
  // The document the client parsed; the text and the document go on to the page and the host
  // app as they are.
  const Json* map = message.document();
  const Json* action = memberOf(map, "action");
  if (isText(action, "DOWN_CLIENT")) {
    if (const Json* body = memberOf(map, "body")) {
      if (auto bodyMap = objectFromText(*body)) {
        const Json* command = memberOf(&*bodyMap, "command");
        if (isText(memberOf(command, "type"), "faceRecognition")) faceRecognition();
      }
    }
  } else if (isText(action, "QUEUE_WAITING")) {
    std::weak_ptr<OmbrelView> weak = self();
    const Json* found = memberOf(map, "body");
    Json body = found ? *found : Json();
    platform::RunLoop::main()->post([weak, body = std::move(body)] {
      auto view = weak.lock();
      if (!view) return;
      // A notice without a body reports no object, as the other events without one.
      view->notify(DH_CLOUD_QUEUE_WAITING, body.is_null() ? DHEventObject() : DHEventObject(body));
      // Every notice gets its one reply: the step keeps the view until it has sent it, also
      // when the host app lets go of the view within that second.
      platform::RunLoop::main()->postDelayed(kQueueReplyDelay, [view] {
        view->sendMessage(std::string("QUEUE_WAITING"), std::string());
      });
    });
  }
  if (widgetWebview) widgetWebview->sendMessage(message);
  if (auto l = listener()) l->onServiceMessage(message);
}

std::shared_ptr<tavelin::RtcParams> OmbrelView::formatRtcParams(const std::string& body) {
  (void)body;
  return nullptr;
}

void OmbrelView::onNetworkStatus(int64_t status) {
  if (auto l = listener()) l->onNetworkStatus(status);
}

void OmbrelView::onPeerConnectStateUpdate(int64_t state) {
  DHLogger::log("CLOUD-onPeerConnectStateUpdate: %zd", state);
  if (auto l = listener()) l->onMeidaStatus(state);
}

void OmbrelView::onRoomEventUpdate(const korvu::RtcRoomEvent& event) { (void)event; }

void OmbrelView::onCameraRecord(const platform::Image& image) {
  setLastFaceImage(std::make_shared<const platform::Image>(image));
  if (auto l = listener()) l->onCameraRecord(image);
}

void OmbrelView::onAudioRecord(std::span<const uint8_t> data, int32_t sampleRate,
                               int32_t numOfChannels, int32_t bitDepth, uint32_t type) {
  (void)sampleRate;
  (void)numOfChannels;
  (void)bitDepth;
  (void)type;
  // The signalling client lives on the main thread; the bytes go there in arrival order, in
  // batches, so the main loop wakes once per batch rather than once per frame.
  std::shared_ptr<AudioFrameBatcher> batcher;
  {
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!audioBatcher_) {
      std::weak_ptr<OmbrelView> weak =
          std::static_pointer_cast<OmbrelView>(weak_from_this().lock());
      audioBatcher_ = AudioFrameBatcher::create(platform::RunLoop::main(), kAudioBatchWindow,
                                                [weak](const tavelin::DHBytes& frame) {
                                                  if (auto view = weak.lock())
                                                    view->sendAudio(frame);
                                                });
    }
    batcher = audioBatcher_;
  }
  batcher->push(data);
}

void OmbrelView::sendAudio(const tavelin::DHBytes& data) {
  if (ombrelSettings->pullAudioFromRtc || !digitalHumanView) return;
  digitalHumanView->sendMessageWithBinary(data);
}

std::shared_ptr<const platform::Image> OmbrelView::lastFaceImage() const {
  std::lock_guard<std::mutex> lock(faceImageMutex_);
  return lastFaceImage_;
}

void OmbrelView::setLastFaceImage(std::shared_ptr<const platform::Image> image) {
  std::shared_ptr<const platform::Image> previous;
  {
    std::lock_guard<std::mutex> lock(faceImageMutex_);
    previous = std::exchange(lastFaceImage_, std::move(image));
  }
  // `previous` is released outside the lock.
}

// ---------------------------------------------------------------------------- widget messages

void OmbrelView::setWebViewConfig(const std::shared_ptr<platform::WebViewConfiguration>& config) {
  (void)config;
}

void OmbrelView::loadFinish() {
  // Holds the view until the fallback has run.
  auto view = self();
  platform::RunLoop::main()->postDelayed(kLoadFallbackDelay, [view] {
    if (view->isWidgetLoaded || !view->ombrelSettings->showWidget) return;
    DHLogger::log("未接收到widget onload消息，至widgetLoaded为true");
    view->isWidgetLoaded = true;
    view->private_onModulesLoaded();
  });
}

void OmbrelView::handleReceiveMessage(const Json& message) {
  static constexpr const char* kUnavailable = "CLOUD-receive message type is unavailable";
  if (!message.is_string()) {
    DHLogger::error(kUnavailable);
    return;
  }
  const std::string& text = message.get_ref<const std::string&>();
  const Json map = DHJsonUtil::formatStringToDictionary(text).value_or(Json());
  const Json typeValue = valueOrNull(map, "type");
  const std::string type = typeValue.is_string() ? typeValue.get<std::string>() : std::string();
  // "reboot" carries the account key: only its type reaches the log.
  if (type == "reboot") {
    DHLogger::log("CLOUD-receive message from widget: %@", type);
  } else {
    DHLogger::log("CLOUD-receive message from widget: %@", text);
  }
  if (!map.is_object()) {
    DHLogger::error(kUnavailable);
    return;
  }
  const Json content = valueOrNull(map, "content");

  if (type == "message") {
    // The content goes as the page gave it: text as it is, any other value (null included)
    // as its JSON text.
    if (digitalHumanView && map.contains("content")) {
      auto text = content.is_string() ? std::optional<std::string>(content.get<std::string>())
                                      : DHJsonUtil::formatDictionaryToString(content);
      if (text) digitalHumanView->sendMessage(*text);
    }
  } else if (type == "link") {
    notify(DH_CLOUD_LINK, content.is_null() ? DHEventObject() : DHEventObject(content));
  } else if (type == "mute") {
    if (digitalHumanView) digitalHumanView->mute(contentAsBool(content));
  } else if (type == "digitalHumanMute") {
    if (digitalHumanView) digitalHumanView->subscribeAudio(!contentAsBool(content));
  } else if (type == "pause") {
    if (contentAsBool(content)) {
      pause();
    } else {
      resume();
    }
  } else if (type == "subscribeStreaming") {
    const Json args = objectFromText(content).value_or(Json());
    subscribeStreaming(contentAsBool(valueOrNull(args, "state")), valueOrNull(args, "message"));
  } else if (type == "publishAudioStreaming") {
    if (digitalHumanView) digitalHumanView->publishAudioStreaming(contentAsBool(content));
  } else if (type == "publishVideoStreaming") {
    if (digitalHumanView) digitalHumanView->publishVideoStreaming(contentAsBool(content));
  } else if (type == "exit") {
    notify(DH_CLOUD_EXIT);
  } else if (type == "error") {
    notify(DH_CLOUD_ERROR, tavelin::DHError{tavelin::DHError::kURLErrorDomain, kWidgetErrorCode,
                                            contentAsText(content)});
  } else if (type == "unload") {
    isWidgetLoaded = false;
    private_onModulesLoaded();
  } else if (type == "onload") {
    if (isWidgetLoaded) return;
    isWidgetLoaded = true;
    private_onModulesLoaded();
    sendCommand("WS_STATUS", Json{{"connected", isWsConnect}});
  } else if (type == "faceRecognition") {
    faceRecognition();
  } else if (type == "cameraRecognition") {
    gestureRecognition();
  } else if (type == "onCommand") {
    if (auto l = listener()) l->onCommand(content);
  } else if (type == "resetAudioDevice") {
    resetAudioDeviceConfigure();
  } else if (type == "reboot") {
    const Json credentials = objectFromText(content).value_or(Json());
    ombrelSettings->appId = valueOrNull(credentials, "appId");
    ombrelSettings->appKey = valueOrNull(credentials, "appKey");
    const std::string connectMessage = private_getConnectMessage();
    if (digitalHumanView) digitalHumanView->reboot(connectMessage);
  } else {
    DHLogger::error(kUnavailable);
  }
}

// ---------------------------------------------------------------------------- text and commands

void OmbrelView::textRender(const std::optional<std::string>& message) {
  textRender(std::nullopt, message);
}

void OmbrelView::textRender(const std::optional<std::string>& requestId,
                            const std::optional<std::string>& message) {
  private_handleSendMessage(requestId, std::string("TEXT_RENDER"), message);
}

void OmbrelView::textQuery(const std::optional<std::string>& message) {
  textQuery(std::nullopt, message);
}

void OmbrelView::textQuery(const std::optional<std::string>& requestId,
                           const std::optional<std::string>& message) {
  private_handleSendMessage(requestId, std::string("TEXT_QUERY"), message);
}

void OmbrelView::textQuery(const std::optional<std::string>& message,
                           const Json::object_t& params) {
  textQuery(std::nullopt, message, Json(params));
}

void OmbrelView::textQuery(const std::optional<std::string>& requestId,
                           const std::optional<std::string>& message, const Json& params) {
  if (!message && params.is_null()) {
    DHLogger::error("textQuery: message和context不可全为空");
    return;
  }
  Json body = Json::object();
  if (message) body["content"] = *message;
  if (!params.is_null()) body["params"] = params;
  makeValidText(body, "");
  private_handleSendMessage(requestId, std::string("TEXT_QUERY"),
                            DHJsonUtil::formatDictionaryToString(body).value_or("{}"));
}

void OmbrelView::sendMessage(const std::optional<std::string>& action,
                             const std::optional<std::string>& body) {
  sendMessage(std::nullopt, action, body);
}

void OmbrelView::sendMessage(const std::optional<std::string>& requestId,
                             const std::optional<std::string>& action,
                             const std::optional<std::string>& body) {
  private_handleSendMessage(requestId, action, body);
}

void OmbrelView::private_handleSendMessage(const std::optional<std::string>& requestId,
                                           const std::optional<std::string>& action,
                                           const std::optional<std::string>& text) {
  if (!action || !text) {
    DHLogger::error("CLOUD-sendMessage: action and body must not be null, nothing sent");
    return;
  }
  const Json envelope{{"action", validText(*action, "action")},
                      {"body", validText(*text, "body")},
                      {"requestId", requestId ? validText(*requestId, "requestId")
                                              : tavelin::DHUtilTool::getUuid()}};
  auto envelopeText = DHJsonUtil::formatDictionaryToString(envelope);
  if (envelopeText && digitalHumanView) digitalHumanView->sendMessage(*envelopeText);
}

void OmbrelView::sendCommand(const std::string& command, const Json& content) {
  if (widgetWebview) widgetWebview->sendCommand(command, content);
}

// ---------------------------------------------------------------------------- media controls

void OmbrelView::mute(bool state) {
  if (digitalHumanView) digitalHumanView->mute(state);
}

void OmbrelView::subscribeAudio(bool state) {
  if (digitalHumanView) digitalHumanView->subscribeAudio(state);
}

void OmbrelView::subscribeStreaming(bool state, const Json& userId) {
  if (!digitalHumanView) return;
  std::optional<tavelin::DigitalHumanRtcView::UserIds> ids;
  if (!userId.is_null())
    ids = tavelin::DigitalHumanRtcView::UserIds{DHJsonUtil::integerValue(userId)};
  digitalHumanView->subscribeStreaming(state, ids);
}

void OmbrelView::publishAudioStreaming(bool state) {
  if (digitalHumanView) digitalHumanView->publishAudioStreaming(state);
}

void OmbrelView::publishVideoStreaming(bool state) {
  if (digitalHumanView) digitalHumanView->publishVideoStreaming(state);
}

void OmbrelView::switchLoudSpeaker(bool state) {
  if (digitalHumanView) digitalHumanView->switchLoudSpeaker(state);
}

void OmbrelView::initLocalPreview(const std::shared_ptr<platform::ImageView>& view) {
  if (digitalHumanView) digitalHumanView->initLocalPreview(view);
}

// ---------------------------------------------------------------------------- recognition

void OmbrelView::cameraRecognition(const std::string& action) {
  if (!ombrelSettings->usingVideo) {
    DHLogger::error("CLOUD-%@识别：未开启摄像头无法进行校验", action);
    return;
  }
  DHLogger::log("CLOUD-%@识别：开始进行", action);
  // Our own reference: the camera thread may replace the latest image meanwhile.
  const std::shared_ptr<const platform::Image> image = lastFaceImage();
  if (!image || !isRtcLogin) {
    DHLogger::error("CLOUD-%@识别：摄像头数据为空", action);
    return;
  }
  auto png = platform::PngEncoder::encode(*image);
  if (!png) {
    DHLogger::error("CLOUD-%@识别：摄像头数据为空", action);
    return;
  }
  auto envelope = recognitionEnvelope(action, *png, tavelin::DHUtilTool::getUuid());
  if (envelope && digitalHumanView) digitalHumanView->sendMessage(*envelope);
}

std::optional<std::string> OmbrelView::recognitionEnvelope(const std::string& action,
                                                           std::span<const uint8_t> png,
                                                           const std::string& requestId) {
  // The same text as private_handleSendMessage(requestId, action, body) with body the JSON text
  // of {"format": "jpeg", "imageBase64": <Base64 of png>}, keys in the same order, written
  // directly: the Base64 needs no escaping, so it is written once, in place, instead of being
  // serialised twice. The service reads "format" as "jpeg" whatever the encoding; the data is
  // PNG.
  auto actionText = DHJsonUtil::formatDictionaryToString(Json(action));
  auto idText = DHJsonUtil::formatDictionaryToString(Json(requestId));
  if (!actionText || !idText) return std::nullopt;
  static constexpr std::string_view kBodyHead =
      R"(,"body":"{\"format\":\"jpeg\",\"imageBase64\":\")";
  static constexpr std::string_view kBodyTail = R"(\"}","requestId":)";
  const size_t base64Length = tavelin::DHBase64::encodedLength(png.size());
  std::string text;
  text.reserve(1 + 9 + actionText->size() + kBodyHead.size() + base64Length + kBodyTail.size() +
               idText->size() + 1);
  text += R"({"action":)";
  text += *actionText;
  text += kBodyHead;
  // The Base64 is written in place, straight from the PNG bytes.
  const size_t at = text.size();
  text.resize(at + base64Length);
  tavelin::DHBase64::encodeTo(png, text.data() + at);
  text += kBodyTail;
  text += *idText;
  text += '}';
  return text;
}

void OmbrelView::faceRecognition() { cameraRecognition("FACE_RECOGNITION"); }

void OmbrelView::gestureRecognition() { cameraRecognition("CAMERA_CAPTURE"); }

}  // namespace ombrel
