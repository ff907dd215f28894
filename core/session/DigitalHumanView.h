// The core library's entry point for one digital-human session: a view that starts the
// signalling client, waits for the service's answer to CONNECT, logs its RTC view into the room
// and merges the events of both into one stream of session events for its listener. It shows
// an optional cover image while no video is on screen, forwards media controls to the RTC view
// and restarts the whole session when the RTC view gives up.
//
//   auto session = DigitalHumanView::initWithFrame(frame, cover);
//   session->delegate = listener;
//   session->login(connectMessage, clientConfig, rtcSettings, nullptr);
//   ...
//   session->logout();
//
// Main thread only. RTC events that the RTC view raises on the RTC library's threads are
// handled on the main run loop, in the order they arrived. Owns its RTC view; holds its
// listener weakly; shares its settings with the caller and the signalling client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/rtc/DigitalHumanRtcInternalDelegate.h"
#include "core/rtc/DigitalHumanRtcView.h"
#include "core/rtc/RtcParams.h"
#include "core/rtc/RtcSettings.h"
#include "core/session/DigitalHumanDelegate.h"
#include "core/signalling/ClientConfig.h"
#include "core/signalling/DigitalHumanClient.h"
#include "platform/Export.h"
#include "platform/ImageView.h"
#include "platform/View.h"

namespace tavelin {

class DHKIT_EXPORT DigitalHumanView : public platform::View,
                                      public DigitalHumanClientDelegate,
                                      public DigitalHumanRtcInternalDelegate {
 public:
  static std::shared_ptr<DigitalHumanView> initWithFrame(const platform::Rect& frame);
  // Keeps `background` as the cover (never added as a child) and logs the version.
  static std::shared_ptr<DigitalHumanView> initWithFrame(
      const platform::Rect& frame, std::shared_ptr<platform::ImageView> background);
  // Use initWithFrame(); public for std::make_shared only.
  explicit DigitalHumanView(const platform::Rect& frame);
  ~DigitalHumanView() override;

  // The core library's version, from the build.
  static std::string version();
  static void setLogLevel(int32_t level);

  void login(const std::string& connectMessage, std::shared_ptr<ClientConfig> clientSetting,
             std::shared_ptr<RtcSettings> rtcSetting, std::shared_ptr<RtcParams> rtcParamsSetting);
  void logout();
  void reboot(const std::string& connectMessage);

  void sendMessage(const std::string& text);
  void sendMessageWithBinary(const DHBytes& data);
  void loginRtcRoom();
  void logoutRtcRoom();
  void pause(bool flag);
  void mute(bool flag);
  void subscribeAudio(bool flag);
  void switchLoudSpeaker(bool flag);
  void publishAudioStreaming(bool flag);
  void publishVideoStreaming(bool flag);
  void subscribeStreaming(bool flag, std::optional<DigitalHumanRtcView::UserIds> byUserId);
  void initLocalPreview(const std::shared_ptr<platform::ImageView>& view);
  std::shared_ptr<korvu::KorvuRtcRoomApi> getRtcRoom() const;
  std::shared_ptr<RtcStatus> getRtcStatus() const;
  void onPeerConnectStateUpdate(int64_t state);

  // Fields (main thread).
  std::shared_ptr<DigitalHumanRtcView> digitalHumanRtcView;
  std::shared_ptr<platform::ImageView> backgroundImageView;
  std::shared_ptr<ClientConfig> clientConfig;
  std::string connectMessage;
  std::shared_ptr<RtcSettings> rtcSetting;
  std::shared_ptr<RtcParams> rtcParams;
  std::shared_ptr<RtcParams> rtcParamsSetting;
  std::weak_ptr<DigitalHumanDelegate> delegate;

  // DigitalHumanClientDelegate (main thread).
  void onDigitalHumanClientEvent(int32_t event, const DHEventObject& obj) override;
  void onMessage(const DHMessage& message) override;
  void onNetworkStatus(int64_t latency) override;
  // DigitalHumanRtcInternalDelegate (any thread).
  void onDigitalHumanRtcEvent(int32_t event, const std::optional<DHError>& obj) override;

  std::shared_ptr<DigitalHumanView> private_createRoomView();
  std::shared_ptr<RtcParams> private_getRtcParams(const std::string& body);
  void private_showImageCoverRtc(bool show);

  void removeFromSuperview() override;

 private:
  void handleRtcEvent(int32_t event, const std::optional<DHError>& obj);
  void send(int32_t event, const DHEventObject& obj = {});
  std::shared_ptr<DigitalHumanView> self();
};

}  // namespace tavelin
