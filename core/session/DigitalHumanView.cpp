/*
 * Runs a session in two stages: login() opens the signalling socket and prepares an RTC view, and
 * the room is joined when the CONNECT reply brings its parameters. Events from the client and the
 * RTC view are translated into session events for one weakly held listener. When the RTC view
 * reports that its room failed, the whole session is torn down and started again from the
 * arguments the last login() stored, so logout() has to leave those fields alone.
 */
#include "core/session/DigitalHumanView.h"

#include "core/util/DHJsonUtil.h"
#include "core/util/DHLogger.h"
#include "platform/Application.h"
#include "platform/RunLoop.h"

namespace tavelin {

std::shared_ptr<DigitalHumanView> DigitalHumanView::initWithFrame(const platform::Rect& frame) {
  auto view = std::make_shared<DigitalHumanView>(frame);
  // Keeps the screen from dimming or locking while a session can run.
  platform::Application::shared().setIdleTimerDisabled(true);
  return view;
}

std::shared_ptr<DigitalHumanView> DigitalHumanView::initWithFrame(
    const platform::Rect& frame, std::shared_ptr<platform::ImageView> background) {
  auto view = std::make_shared<DigitalHumanView>(frame);
  view->backgroundImageView = std::move(background);
  DHLogger::log("tavelin version: %@", version());
  platform::Application::shared().setIdleTimerDisabled(true);
  return view;
}

DigitalHumanView::DigitalHumanView(const platform::Rect& frame) : platform::View(frame) {}

DigitalHumanView::~DigitalHumanView() { DHLogger::log("LIB-dealloc"); }

std::string DigitalHumanView::version() { return TAVELIN_VERSION; }

void DigitalHumanView::setLogLevel(int32_t level) { DHLogger::setLevel(level); }

std::shared_ptr<DigitalHumanView> DigitalHumanView::self() {
  return std::static_pointer_cast<DigitalHumanView>(shared_from_this());
}

void DigitalHumanView::send(int32_t event, const DHEventObject& obj) {
  if (auto d = delegate.lock()) d->onDigitalHumanEventUpdate(event, obj);
}

void DigitalHumanView::login(const std::string& message,
                             std::shared_ptr<ClientConfig> clientSetting,
                             std::shared_ptr<RtcSettings> rtcSettingIn,
                             std::shared_ptr<RtcParams> rtcParamsSettingIn) {
  clientConfig = std::move(clientSetting);
  rtcSetting = std::move(rtcSettingIn);
  rtcParamsSetting = std::move(rtcParamsSettingIn);
  connectMessage = message;
  private_showImageCoverRtc(true);
  auto client = DigitalHumanClient::shareManager(false);
  // Set before the socket is opened, so that the first event already has a receiver.
  client->delegate = std::static_pointer_cast<DigitalHumanClientDelegate>(self());
  client->initWebSocket(connectMessage, clientConfig);
  private_createRoomView();
}

// May be called repeatedly: a client already marked as destroyed and a missing room view are
// skipped, but DH_LIB_CLOSED is sent on each call.
void DigitalHumanView::logout() {
  DHLogger::log("LIB-logout");
  auto client = DigitalHumanClient::shareManager(false);
  if (!client->isDestroy) {
    client->isDestroy = true;
    client->destroy();
    client->delegate.reset();
  }
  // Moving the pointer out empties the member first, so a control called during the teardown finds
  // no room view, while the local reference keeps it alive.
  if (auto rtc = std::move(digitalHumanRtcView)) {
    digitalHumanRtcView.reset();
    rtc->logout();
    rtc->removeFromSuperview();
    rtc->setDelegate(nullptr);
    rtc->setRtcDelegate(nullptr);
  }
  send(DH_LIB_CLOSED);
}

// The listener sees DH_LIB_CLOSED from the logout before the events of the new login. `message`
// may be connectMessage itself, as after a room failure; login() then assigns the string to
// itself, which leaves it unchanged.
void DigitalHumanView::reboot(const std::string& message) {
  private_showImageCoverRtc(true);
  logout();
  login(message, clientConfig, rtcSetting, rtcParamsSetting);
}

void DigitalHumanView::sendMessage(const std::string& text) {
  DigitalHumanClient::shareManager(false)->sendMessage(text);
}

void DigitalHumanView::sendMessageWithBinary(const DHBytes& data) {
  DigitalHumanClient::shareManager(false)->sendMessageWithBinary(data);
}

// Joins with the stored rtcParams. After logout() there is no room view, so a new one is made;
// without RTC settings there is still none and the login is skipped.
void DigitalHumanView::loginRtcRoom() {
  private_showImageCoverRtc(true);
  if (!digitalHumanRtcView) private_createRoomView();
  if (digitalHumanRtcView) digitalHumanRtcView->login(rtcParams);
}

void DigitalHumanView::logoutRtcRoom() {
  private_showImageCoverRtc(true);
  if (digitalHumanRtcView) digitalHumanRtcView->logout();
}

void DigitalHumanView::pause(bool flag) {
  // Only pausing touches the cover: after pause(false) it stays up until DH_RTC_OPEN hides it.
  if (flag) private_showImageCoverRtc(true);
  if (digitalHumanRtcView) digitalHumanRtcView->pause(flag);
}

// As with the controls below, a call made without a room view is dropped, not remembered for the
// next one.
void DigitalHumanView::mute(bool flag) {
  if (digitalHumanRtcView) digitalHumanRtcView->mute(flag);
}

void DigitalHumanView::subscribeAudio(bool flag) {
  if (digitalHumanRtcView) digitalHumanRtcView->subscribeAudio(flag);
}

void DigitalHumanView::switchLoudSpeaker(bool flag) {
  if (digitalHumanRtcView) digitalHumanRtcView->switchLoudSpeaker(flag);
}

void DigitalHumanView::publishAudioStreaming(bool flag) {
  if (digitalHumanRtcView) digitalHumanRtcView->publishAudioStreaming(flag);
}

void DigitalHumanView::publishVideoStreaming(bool flag) {
  if (digitalHumanRtcView) digitalHumanRtcView->publishVideoStreaming(flag);
}

void DigitalHumanView::subscribeStreaming(bool flag,
                                          std::optional<DigitalHumanRtcView::UserIds> byUserId) {
  if (digitalHumanRtcView) digitalHumanRtcView->subscribeStreaming(flag, std::move(byUserId));
}

void DigitalHumanView::initLocalPreview(const std::shared_ptr<platform::ImageView>& view) {
  if (digitalHumanRtcView) digitalHumanRtcView->initLocalPreview(view);
}

std::shared_ptr<korvu::KorvuRtcRoomApi> DigitalHumanView::getRtcRoom() const {
  return digitalHumanRtcView ? digitalHumanRtcView->getKorvuRtcRoom() : nullptr;
}

// Reads the process-wide object, so it works without a room view; after resetStatus() it differs
// from the one an existing room view still holds.
std::shared_ptr<RtcStatus> DigitalHumanView::getRtcStatus() const {
  return DigitalHumanRtcView::shareStatus();
}

void DigitalHumanView::onPeerConnectStateUpdate(int64_t state) {
  if (auto d = delegate.lock()) d->onPeerConnectStateUpdate(state);
}

std::shared_ptr<DigitalHumanView> DigitalHumanView::private_createRoomView() {
  auto rtc = DigitalHumanRtcView::initWithFrame(bounds(), rtcSetting, rtcParamsSetting);
  digitalHumanRtcView = rtc;
  if (!rtc) return self();  // no RTC settings: a session without a room; controls do nothing
  rtc->setRtcDelegate(std::static_pointer_cast<DigitalHumanRtcInternalDelegate>(self()));
  // The video covers the view and keeps its shape, so it can overflow: a square video in a 100 by
  // 200 view becomes 200 by 200, and half its width is clipped.
  rtc->setClipsToBounds(true);
  // The listener is handed over once, here. One assigned later gets session events, but the room
  // view's direct callbacks only after another room view is created.
  if (auto d = delegate.lock()) rtc->setDelegate(d);
  addSubview(rtc);
  return self();
}

// A body that does not parse, or parses to something other than an object, such as [1], gives
// parameters with no fields set. A non-null result from the listener replaces the parsed
// parameters entirely; the two are not merged.
std::shared_ptr<RtcParams> DigitalHumanView::private_getRtcParams(const std::string& body) {
  auto map = DHJsonUtil::formatStringToDictionary(body);
  DHLogger::log("LIB-dataMap: %@", map ? *map : Json());
  auto params = RtcParams::initWithDictionary(map && map->is_object() ? *map : Json::object());
  if (auto d = delegate.lock()) {
    if (auto own = d->formatRtcParams(body)) params = std::move(own);
  }
  return params;
}

void DigitalHumanView::private_showImageCoverRtc(bool show) {
  // The task posted below holds its own reference to the cover, so it can run after this view is
  // gone.
  if (!backgroundImageView) return;
  DHLogger::log("background image show: %d", show);
  // Takes effect after the current call returns, also on the main thread.
  platform::RunLoop::main()->post([cover = backgroundImageView, show] { cover->setHidden(!show); });
}

void DigitalHumanView::onDigitalHumanClientEvent(int32_t event, const DHEventObject& obj) {
  switch (event) {
    case DH_WS_SUCCESS:
      DHLogger::log("LIB-websocket onSuccess");
      // Sent before the room login starts, so the listener hears of the reply first. A reply
      // without text still counts as a success but joins no room.
      send(DH_LIB_WS_SUCCESS);
      if (obj.isString()) {
        rtcParams = private_getRtcParams(obj.json().get<std::string>());
        loginRtcRoom();
      }
      break;
    case DH_WS_DESTROY:
      DHLogger::log("LIB-websocket onDestroy");
      logoutRtcRoom();
      break;
    case DH_WS_ERROR:
      send(DH_LIB_ERROR, obj);
      break;
    case DH_WS_OPENING:
      send(DH_LIB_OPENING, obj);
      break;
    case DH_WS_OPEN:
      send(DH_LIB_WS_OPEN, obj);
      break;
    default:
      break;
  }
}

void DigitalHumanView::onMessage(const DHMessage& message) {
  if (auto d = delegate.lock()) d->onMessage(message);
}

void DigitalHumanView::onNetworkStatus(int64_t latency) {
  if (auto d = delegate.lock()) d->onNetworkStatus(latency);
}

void DigitalHumanView::onDigitalHumanRtcEvent(int32_t event, const std::optional<DHError>& obj) {
  auto loop = platform::RunLoop::main();
  if (loop->isLoopThread()) {
    handleRtcEvent(event, obj);
    return;
  }
  // RTC library thread: handle on the main loop, in arrival order, while the view lives.
  std::weak_ptr<platform::View> weak = weak_from_this();
  loop->post([weak, event, obj] {
    if (auto view = std::static_pointer_cast<DigitalHumanView>(weak.lock())) {
      view->handleRtcEvent(event, obj);
    }
  });
}

void DigitalHumanView::handleRtcEvent(int32_t event, const std::optional<DHError>& obj) {
  DHEventObject object = obj ? DHEventObject(*obj) : DHEventObject();
  switch (event) {
    case DH_RTC_OPEN:
      private_showImageCoverRtc(false);
      DHLogger::log("LIB-rtc success callback");
      send(DH_LIB_OPEN, object);
      break;
    case DH_RTC_FAILED:
      DHLogger::error("LIB-rtc error callback");
      // The error object is not passed on: the listener sees only the restart, beginning with
      // DH_LIB_CLOSED.
      reboot(connectMessage);
      break;
    case DH_RTC_ERROR:
      send(DH_LIB_ERROR, object);
      break;
    case DH_RTC_CLOSE:
      send(DH_LIB_RTC_CLOSE, object);
      break;
    case DH_RTC_INIT:
      send(DH_LIB_RTC_INIT, object);
      break;
    default:
      break;
  }
}

void DigitalHumanView::removeFromSuperview() {
  DHLogger::log("LIB-removeFromSuperview");
  // The parent may hold the last other reference; without this one, detaching could destroy the
  // view before logout() runs.
  auto keep = self();
  platform::View::removeFromSuperview();
  logout();
}

}  // namespace tavelin
