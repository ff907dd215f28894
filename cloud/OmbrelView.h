// The one view a host app embeds: it brings up a digital-human session (a DigitalHumanView that
// fills its bounds) and the service's widget page above it (a DHWidgetWebView) when it is
// attached to a parent, routes messages between the page, the service and the RTC room, and
// offers text rendering, questions, commands, media controls and camera recognition.
//
//   auto settings = ombrel::OmbrelSettings::create();
//   settings->appId = "app";  settings->appKey = "key";  settings->token = "t";
//   auto view = ombrel::OmbrelView::initWithFrame(window->bounds(), settings, nullptr);
//   view->delegate = listener;        // held weakly
//   window->addSubview(view);         // session, widget and 30-second heartbeat start
//   ...                               // 20000 true: ready
//   view->textQuery("你好");
//   view->removeFromSuperview();      // destroy(): session ends, widget removed, timer stopped
//
// Threads: main thread only, except the listener callbacks of the RTC side. Session events that
// arrive on another thread are handled on the main run loop in arrival order; camera images
// are stored where they arrive (lastFaceImage is exchanged under a lock); recorded audio is
// handed to the main run loop, which sends it.
//
// Ownership: owns its session view, widget web view and cover image view; shares the settings
// with the host app (the widget's "reboot" writes new credentials into them); holds the
// listener and the heartbeat timer weakly (the main run loop owns the timer).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "cloud/OmbrelDelegate.h"
#include "cloud/OmbrelSettings.h"
#include "core/session/DigitalHumanDelegate.h"
#include "core/widget/DHWidgetWebViewDelegate.h"
#include "platform/Export.h"
#include "platform/View.h"

namespace platform {
class Image;
class ImageView;
class Timer;
}  // namespace platform

namespace tavelin {
class DigitalHumanView;
class DHWidgetWebView;
}  // namespace tavelin

namespace ombrel {

class AudioFrameBatcher;

class DHKIT_EXPORT OmbrelView : public platform::View,
                                public tavelin::DigitalHumanDelegate,
                                public tavelin::DHWidgetWebViewDelegate {
 public:
  static constexpr auto kHeartBeatInterval = std::chrono::seconds(30);
  static constexpr auto kLoadFallbackDelay = std::chrono::milliseconds(500);
  static constexpr auto kQueueReplyDelay = std::chrono::seconds(1);
  // Recorded audio frames from the RTC library's thread wait this long for the main loop, so it
  // wakes once per batch of frames (each still sent as one binary message).
  static constexpr auto kAudioBatchWindow = std::chrono::milliseconds(100);
  // The error code of an error the widget page reports.
  static constexpr int64_t kWidgetErrorCode = 25000;

  // Keeps the settings (shared) and the cover image view (may be null); starts nothing.
  static std::shared_ptr<OmbrelView> initWithFrame(const platform::Rect& frame,
                                                   std::shared_ptr<OmbrelSettings> settings,
                                                   std::shared_ptr<platform::ImageView> background);
  // Use initWithFrame(); public for std::make_shared only.
  explicit OmbrelView(const platform::Rect& frame);
  ~OmbrelView() override;

  // The cloud library's version, from the build.
  static std::string version();

  // --- Lifecycle (main thread).
  // Ends the session, removes the widget and stops the heartbeat. Safe to call more than once.
  void destroy();
  void pause();
  void resume();
  void resetAudioDeviceConfigure();

  // --- Messages to the service. A null requestId means a fresh UUID.
  void textRender(const std::optional<std::string>& message);
  void textRender(const std::optional<std::string>& requestId,
                  const std::optional<std::string>& message);
  void textQuery(const std::optional<std::string>& message);
  void textQuery(const std::optional<std::string>& requestId,
                 const std::optional<std::string>& message);
  void textQuery(const std::optional<std::string>& message, const tavelin::Json::object_t& params);
  // params: a key-value map, or JSON null for none. Sends nothing when both are absent.
  void textQuery(const std::optional<std::string>& requestId,
                 const std::optional<std::string>& message, const tavelin::Json& params);
  void sendMessage(const std::optional<std::string>& action,
                   const std::optional<std::string>& body);
  void sendMessage(const std::optional<std::string>& requestId,
                   const std::optional<std::string>& action,
                   const std::optional<std::string>& body);
  // Builds {"action","body","requestId"} and hands its JSON text to the session view. A null
  // action or body sends nothing and logs an error line.
  void private_handleSendMessage(const std::optional<std::string>& requestId,
                                 const std::optional<std::string>& action,
                                 const std::optional<std::string>& text);

  // --- Command to the widget page (nothing without a widget web view).
  void sendCommand(const std::string& command, const tavelin::Json& content);

  // --- Media controls, forwarded to the session view (nothing without one).
  void mute(bool state);
  void subscribeAudio(bool state);
  // userId: null for all, else a number or the text of one (its leading decimal digits).
  void subscribeStreaming(bool state, const tavelin::Json& userId);
  void publishAudioStreaming(bool state);
  void publishVideoStreaming(bool state);
  void switchLoudSpeaker(bool state);
  void initLocalPreview(const std::shared_ptr<platform::ImageView>& view);

  // --- Camera recognition: the latest camera frame as PNG, in Base64, to the service.
  void cameraRecognition(const std::string& action);
  void faceRecognition();     // "FACE_RECOGNITION"
  void gestureRecognition();  // "CAMERA_CAPTURE"
  // The recognition message for `png`: the envelope {"action", "body", "requestId"} whose body
  // is the JSON text of {"format": "jpeg", "imageBase64": <standard Base64 of png>}. Absent
  // when action or requestId is not valid UTF-8.
  static std::optional<std::string> recognitionEnvelope(const std::string& action,
                                                        std::span<const uint8_t> png,
                                                        const std::string& requestId);

  // The CONNECT message text for the current settings. No side effects.
  std::string private_getConnectMessage() const;

  // --- Fields (main thread).
  bool isLoading = false;
  bool isWidgetLoaded = false;
  bool isWsConnect = false;
  bool isDigitalHumanLoaded = false;
  bool isReconnected = false;
  bool isRtcLogin = false;
  std::weak_ptr<OmbrelDelegate> delegate;
  std::shared_ptr<OmbrelSettings> ombrelSettings;
  std::shared_ptr<tavelin::DigitalHumanView> digitalHumanView;
  std::shared_ptr<tavelin::DHWidgetWebView> widgetWebview;
  std::shared_ptr<platform::ImageView> backgroundImage;
  std::weak_ptr<platform::Timer> heartTimer;
  // The latest camera image; any thread.
  std::shared_ptr<const platform::Image> lastFaceImage() const;
  void setLastFaceImage(std::shared_ptr<const platform::Image> image);

  // --- Internal steps.
  void private_initDigitalHuman();
  void private_initWidgetWebView();
  void private_initHeatBeat();
  void private_onHeartBeat();
  void private_onLoading(bool loading);
  void private_onModulesLoaded();

  // --- tavelin::DigitalHumanDelegate.
  // Any thread; handled on the main run loop in arrival order.
  void onDigitalHumanEventUpdate(int32_t event, const tavelin::DHEventObject& obj) override;
  // Main thread.
  void onMessage(const tavelin::DHMessage& message) override;
  std::shared_ptr<tavelin::RtcParams> formatRtcParams(const std::string& body) override;
  void onNetworkStatus(int64_t status) override;
  // RTC library thread.
  void onPeerConnectStateUpdate(int64_t state) override;
  void onRoomEventUpdate(const korvu::RtcRoomEvent& event) override;
  // Camera thread.
  void onCameraRecord(const platform::Image& image) override;
  // RTC library's audio thread: the bytes are sent from the main run loop, in order.
  void onAudioRecord(std::span<const uint8_t> data, int32_t sampleRate, int32_t numOfChannels,
                     int32_t bitDepth, uint32_t type) override;

  // --- tavelin::DHWidgetWebViewDelegate (main thread).
  void setWebViewConfig(const std::shared_ptr<platform::WebViewConfiguration>& config) override;
  void loadFinish() override;
  void handleReceiveMessage(const tavelin::Json& message) override;

  void removeFromSuperview() override;

 protected:
  void willMoveToSuperview(const std::shared_ptr<platform::View>& newSuperview) override;

 private:
  std::shared_ptr<OmbrelView> self();
  std::shared_ptr<OmbrelDelegate> listener() const { return delegate.lock(); }
  void notify(int32_t event, const tavelin::DHEventObject& obj = {});
  void drainSessionEvents();
  void handleSessionEvent(int32_t event, const tavelin::DHEventObject& obj);
  void handleServiceMessage(const tavelin::DHMessage& message);
  void sendAudio(const tavelin::DHBytes& data);

  // Recorded audio on its way to the main loop; made by the first frame.
  std::mutex audioMutex_;
  std::shared_ptr<AudioFrameBatcher> audioBatcher_;

  mutable std::mutex faceImageMutex_;
  std::shared_ptr<const platform::Image> lastFaceImage_;

  // Session events waiting for the main run loop, in arrival order.
  std::mutex eventsMutex_;
  std::deque<std::pair<int32_t, tavelin::DHEventObject>> pendingEvents_;
  bool drainingEvents_ = false;  // main thread
};

}  // namespace ombrel
