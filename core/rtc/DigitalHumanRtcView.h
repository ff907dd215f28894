// The view in which the digital human is shown. It joins the RTC room with the parameters the
// service handed out (merged with the host app's own), puts the library's remote video view
// inside itself and fits the video to its bounds, re-applies the user's media choices from the
// shared RtcStatus after every join, recovers the room by itself (two RTC-only re-logins) and
// asks the session view to restart the session when that fails. It is also the RTC library's
// camera factory and the camera's frame observer.
//
//   auto rtc = DigitalHumanRtcView::initWithFrame(bounds, settings, hostParams);
//   rtc->setRtcDelegate(sessionView);   // internal events (DH_RTC_*)
//   rtc->setDelegate(listener);         // library callbacks, audio, camera images
//   rtc->login(paramsFromConnectReply);
//   ...
//   rtc->logout();
//
// Threads: creation, login and the controls are called on the main thread. The RTC library
// calls back on its own threads; those callbacks are handled where they arrive, and what
// changes views or the room (logout, the login step, the delayed re-login, fitting the video,
// the camera preview) is posted to the main run loop, as is the reconnection decision, which
// reads the signalling client's socket state. A login whose media server is a host name looks
// it up on a thread of its own and goes on on the main loop with the answer. Fields that both
// sides touch are atomics or are guarded by a small mutex behind their accessors.
//
// Ownership: owned by std::shared_ptr (the session view); it owns its room object, the remote
// video view and the camera capture; the settings are shared with the caller; both listeners
// and the preview view are held weakly. Posted logout and re-login steps keep the view alive
// until they have run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/capture/DHExternalCameraVideoCapture.h"
#include "core/capture/DHLocalVideoObserverDelegate.h"
#include "core/rtc/DigitalHumanRtcDelegate.h"
#include "core/rtc/DigitalHumanRtcInternalDelegate.h"
#include "core/rtc/RtcParams.h"
#include "core/rtc/RtcSettings.h"
#include "core/rtc/RtcStatus.h"
#include "korvu/KorvuRtcRoomApi.h"
#include "korvu/KorvuVideoCaptureFactory.h"
#include "korvu/RTCRemoteVideoView.h"
#include "platform/Export.h"
#include "platform/ImageView.h"
#include "platform/View.h"

namespace tavelin {

class DHKIT_EXPORT DigitalHumanRtcView : public platform::View,
                                         public korvu::KorvuRtcRoomDelegate,
                                         public korvu::RTCRemoteVideoViewDelegate,
                                         public korvu::KorvuRtcRoomApiAudioSessionDelegate,
                                         public korvu::KorvuRtcApiAudioRecordDelegate,
                                         public korvu::KorvuVideoCaptureFactory,
                                         public DHLocalVideoObserverDelegate {
 public:
  using UserIds = korvu::UserIdList;

  // The view with `frame`, the shared engine settings and the host app's own room parameters
  // (absent: none). Main thread.
  static std::shared_ptr<DigitalHumanRtcView> initWithFrame(
      const platform::Rect& frame, std::shared_ptr<RtcSettings> rtcSettings,
      std::shared_ptr<RtcParams> rtcParams);
  // Use initWithFrame(); public for std::make_shared only.
  DigitalHumanRtcView(const platform::Rect& frame, std::shared_ptr<RtcSettings> rtcSettings,
                      std::shared_ptr<RtcParams> rtcParams);
  ~DigitalHumanRtcView() override;

  // The process-wide media choices (RtcStatus::shareStatus / resetStatus).
  static std::shared_ptr<RtcStatus> shareStatus() { return RtcStatus::shareStatus(); }
  static void resetStatus() { RtcStatus::resetStatus(); }

  // Where the view learns the signalling socket's ready state (0 connecting, 1 open, 2 closing,
  // 3 closed) when a room fails. Defaults to the shared signalling client; an empty function
  // restores that. Any thread; the source itself is called on the main thread.
  static void setWebSocketStatusSource(std::function<int64_t()> source);

  // Looks up the room's media server name (its "udpDomain") for a login: the IPv4 address, or
  // absent when the name does not resolve. Defaults to DHInet::getIpFromDomain; an empty
  // function restores that. It runs on a thread of its own, never on the main thread; a
  // dotted-decimal address needs no lookup and is used at once. Any thread.
  using HostResolver = std::function<std::optional<std::string>(const std::string& name)>;
  static void setHostResolver(HostResolver resolver);

  // --- Login (main thread).
  void login(std::shared_ptr<RtcParams> params);
  void private_loginRtc();
  std::shared_ptr<korvu::KorvuRtcRoomApi> getKorvuRtcRoom() const;
  std::shared_ptr<RtcStatus> getRtcStatus() const { return rtcStatus_; }

  // --- Stream controls (main thread; room events also call them on RTC threads).
  void logout();
  void pause(bool paused);
  void publishAudioStreaming(bool flag);
  void publishVideoStreaming(bool flag);
  void mute(bool flag);
  // `byUserId` absent or empty: the digital human's feedId.
  void subscribeStreaming(bool flag, std::optional<UserIds> byUserId);
  void subscribeAudio(bool flag);
  void switchLoudSpeaker(bool flag);
  void initLocalPreview(const std::shared_ptr<platform::ImageView>& view);

  // --- Fields.
  std::atomic<bool> loginStatus{false};
  std::atomic<bool> hasPublish{false};
  std::atomic<int32_t> rtcViewDirection{1};
  std::atomic<int32_t> reconnectCount{0};

  std::shared_ptr<DigitalHumanRtcDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<DigitalHumanRtcDelegate>& delegate);
  std::shared_ptr<DigitalHumanRtcInternalDelegate> rtcDelegate() const;
  // Setting a listener also delivers, on the main loop, a permission error found at creation
  // that no listener has received yet.
  void setRtcDelegate(const std::shared_ptr<DigitalHumanRtcInternalDelegate>& rtcDelegate);
  const std::shared_ptr<RtcSettings>& rtcSettings() const { return rtcSettings_; }
  std::shared_ptr<RtcParams> rtcParams() const;
  void setRtcParams(std::shared_ptr<RtcParams> params);
  std::shared_ptr<RtcParams> rtcParamsSetting() const;
  void setRtcParamsSetting(std::shared_ptr<RtcParams> params);
  std::shared_ptr<korvu::KorvuRtcRoomApi> korvuRtcRoomApi() const { return getKorvuRtcRoom(); }
  std::shared_ptr<korvu::RTCRemoteVideoView> remoteVideoView() const;
  std::shared_ptr<DHExternalCameraVideoCapture> externalCameraVideoCapture() const;
  std::shared_ptr<platform::ImageView> localVideoView() const;
  std::shared_ptr<platform::Layer> captureVideoPreviewLayer() const;
  std::optional<UserIds> subscribeUserIds() const;
  std::optional<UserIds> prevSubscribeUserIds() const;

  // --- RTC library callbacks (its threads).
  void onRoomEventUpdate(const korvu::RtcRoomEvent& event) override;
  void onPeerConnectStateUpdateWithType(int32_t type, int32_t stats) override;
  void onPeerConnectStateUpdate(int32_t state) override;
  void onStreamInfoUpdate(const korvu::RtcStreamInfo& info) override;
  void onErrorInfoUpdate(int32_t code) override;
  void onEngineStatisticsInfo(const korvu::RtcEngineStatistics& info) override;
  void onTextMessageArrival(const std::string& message) override;
  void onTextMessageAttribute(const std::string& message, const std::string& attribute) override;
  void remoteVideoView(korvu::RTCRemoteVideoView* view, platform::Size didChangeVideoSize) override;
  void onAudioRecord(std::span<const uint8_t> data, int32_t sampleRate, int32_t numOfChannels,
                     int32_t bitDepth, uint32_t type) override;

  // --- Capture factory (RTC library threads) and camera observer (camera threads).
  std::shared_ptr<korvu::KorvuVideoCaptureDevice> korvu_create(const std::string& arg) override;
  void korvu_destroy(std::shared_ptr<korvu::KorvuVideoCaptureDevice> device) override;
  void onCaptureSessionSetup(const std::shared_ptr<platform::CaptureSession>& session) override;
  void onLocalVideoArrival(const platform::PixelBuffer& pixelBuffer) override;

  // --- View hooks.
  void removeFromSuperview() override;

  // Where a video of `videoSize` goes so that it covers a view of `viewSize` keeping its shape,
  // the overflow placed by `direction` (0 top or left, 1 centred, other bottom or right). Both
  // video dimensions must be positive. 32-bit floating point, as the frame is computed.
  static platform::Rect fitVideoFrame(platform::Size viewSize, float videoWidth, float videoHeight,
                                      int32_t direction);
  // A camera frame's pixels (32-bit pixels, blue first, the fourth byte ignored) copied into an
  // image that outlives the frame. Absent for a frame without pixels or with a bad geometry.
  static std::optional<platform::Image> imageFromFrame(const void* base, int width, int height,
                                                       size_t stride);
  // The signal server address (host and any port) of an RTC server URL: the text after the
  // first "://" up to the first "/janus". Absent when either is missing.
  static std::optional<std::string> signalServerAddress(const std::string& url);

 private:
  std::shared_ptr<DigitalHumanRtcView> self();
  void private_reconnect(bool direct);
  void private_setCurrentVideoSize(float videoWidth, float videoHeight);
  // The rest of private_loginRtc() once the media server address is known (main thread):
  // the address, the room's engine settings and the posted login step.
  void private_mediaServerResolved(const std::shared_ptr<korvu::KorvuRtcRoomApi>& room,
                                   const std::optional<std::string>& ip);
  void private_configureRoom(const std::shared_ptr<korvu::KorvuRtcRoomApi>& room);
  void private_loginStep();
  void private_logoutStep();
  void sendRtcEvent(int32_t event, const std::optional<DHError>& obj = std::nullopt);
  int64_t firstSubscribedUser() const;
  void setCaptureEnabled(bool enable);
  void resetAudioSessionMode();

  const std::shared_ptr<RtcSettings> rtcSettings_;
  const std::shared_ptr<RtcStatus> rtcStatus_;

  // Guards the reference fields below, which the main thread swaps and RTC threads read.
  mutable std::mutex fieldsMutex_;
  std::weak_ptr<DigitalHumanRtcDelegate> delegate_;
  std::weak_ptr<DigitalHumanRtcInternalDelegate> rtcDelegate_;
  std::shared_ptr<RtcParams> rtcParams_;
  std::shared_ptr<RtcParams> rtcParamsSetting_;
  std::shared_ptr<korvu::KorvuRtcRoomApi> korvuRtcRoomApi_;
  std::shared_ptr<korvu::RTCRemoteVideoView> remoteVideoView_;
  std::shared_ptr<DHExternalCameraVideoCapture> externalCameraVideoCapture_;
  std::weak_ptr<platform::ImageView> localVideoView_;
  std::shared_ptr<platform::Layer> captureVideoPreviewLayer_;
  std::optional<UserIds> subscribeUserIds_;
  std::optional<UserIds> prevSubscribeUserIds_;
  // Permission errors found at creation, delivered once a listener is set.
  std::vector<DHError> pendingErrors_;

  // The view's own lock, held by the delayed re-login for the whole of private_loginRtc().
  std::recursive_mutex loginLock_;
  // A re-login is scheduled; further failure reports until it runs are ignored. Main thread.
  bool reloginPending_ = false;
};

}  // namespace tavelin
