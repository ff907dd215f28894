// A room object of the RTC library: one per room login. The application creates it with
// initSDKWithAppID(), configures it (media server, parameter settings, capture factory, audio
// listeners, remote display, signalling server), joins with loginRtcRoomWithRoomName() and
// leaves with logoutRtcRoom(). What happens in the room arrives at the KorvuRtcRoomDelegate.
//
//   auto room = korvu::KorvuRtcRoomApi::initSDKWithAppID(appId, token, weakListener);
//   room->setParamSettings(settings, korvu::RTC_PARAM_MEDIA);
//   room->setRemoteDisplay(remoteView);
//   room->setSignalServerUrlWithSSL("rtc.example.com", 0, true);
//   room->loginRtcRoomWithRoomName("room-1", 1001, "digitalhuman");
//
// Which implementation initSDKWithAppID() returns is decided by the process-wide
// KorvuRtcRoomFactory (korvu/KorvuRtcRoomFactory.h): the network backend by default, a fake in
// unit tests.
//
// Threads: every operation may be called from any thread and returns without waiting for the
// server; results arrive later, on the room's own threads. Operations on a room that has been
// logged out do nothing.
// Ownership: shared. The room holds its listeners, the capture factory and the remote display
// weakly, the settings it copies. Dropping the last reference logs out and joins the room's
// threads (so do not drop it from one of its own callbacks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvu/KorvuRtcApiAudioRecordDelegate.h"
#include "korvu/KorvuRtcRoomApiAudioSessionDelegate.h"
#include "korvu/KorvuRtcRoomDelegate.h"
#include "korvu/KorvuVideoCaptureFactory.h"
#include "korvu/RTCRemoteVideoView.h"
#include "korvu/RtcParameterSettings.h"
#include "korvu/RtcRoomEvent.h"
#include "platform/Export.h"

namespace korvu {

using UserIdList = std::vector<int64_t>;
// One line of the library's own log.
using KorvuLogCallback = std::function<void(const std::string& line)>;

// Play states of setRemoteAudioPlayState / setRemoteVideoPlayState.
enum RtcPlayState : int32_t { RTC_PLAY_STATE_PAUSED = 0, RTC_PLAY_STATE_PLAYING = 1 };
// Sound modes of setSoundMode.
enum RtcSoundMode : int32_t { RTC_SOUND_MODE_SPEAKER = 0, RTC_SOUND_MODE_RECEIVER = 1 };

class DHKIT_EXPORT KorvuRtcRoomApi {
 public:
  virtual ~KorvuRtcRoomApi() = default;

  // A new room object from the installed factory; `delegate` is held weakly. Never null.
  static std::shared_ptr<KorvuRtcRoomApi> initSDKWithAppID(
      const std::string& appId, const std::string& tokenStr,
      std::weak_ptr<KorvuRtcRoomDelegate> delegate);
  // The library's log lines of at most `level` (1: everything, 4: errors only) go to `callback`
  // (on any thread). An empty callback switches them off. Process-wide.
  static void injectLogCallBack(KorvuLogCallback callback, int32_t level);

  // ---- Setup (before login) ----
  virtual void setMediaServerIp(const std::string& ip) = 0;
  // Copies the field(s) of `paramType` (RtcParamType) from `settings`.
  virtual void setParamSettings(const std::shared_ptr<RtcParameterSettings>& settings,
                                int32_t paramType) = 0;
  virtual void setVideoCaptureFactory(std::weak_ptr<KorvuVideoCaptureFactory> factory) = 0;
  virtual void enableAgc(bool enable) = 0;
  virtual void setAudioSessionDelegate(std::weak_ptr<KorvuRtcRoomApiAudioSessionDelegate> d) = 0;
  virtual void setAudioRecordDelegate(std::weak_ptr<KorvuRtcApiAudioRecordDelegate> d) = 0;
  virtual void presetLoudSpeaker(bool loud) = 0;
  virtual void setEngineStateStatistics(bool enable) = 0;
  virtual void setAudioSessionMode(const std::string& mode) = 0;
  virtual void setRemoteDisplay(std::shared_ptr<RTCRemoteVideoView> remoteView) = 0;
  // The signalling server: `host` is "name" or "name:port"; port 0 means the one in `host` or
  // the scheme's default. Without SSL the connection is unencrypted.
  virtual void setSignalServerWithUrl(const std::string& host, int32_t port) = 0;
  virtual void setSignalServerUrlWithSSL(const std::string& host, int32_t port, bool enableSSL) = 0;

  // ---- Room ----
  virtual void loginRtcRoomWithRoomName(const std::string& roomName, int64_t userID,
                                        const std::string& displayName) = 0;
  virtual void logoutRtcRoom() = 0;
  // What the room knows about a user (the name empty when it knows none).
  virtual RtcRoomUserInfo getUserAttribute(int64_t userID) = 0;

  // ---- Media ----
  virtual void publishStreaming() = 0;
  virtual void enableLocalAudio(bool enable) = 0;
  virtual void muteCamera() = 0;
  virtual void muteMicphone(bool mute) = 0;
  virtual void muteSpeaker(bool mute) = 0;
  virtual void switchAudioCategaryWithSpeaker(bool speaker) = 0;
  virtual void setSoundMode(int32_t mode) = 0;
  virtual void setRemoteAudioPlayState(int32_t state, int64_t userId) = 0;
  virtual void setRemoteVideoPlayState(int32_t state, int64_t userId) = 0;
  // Absent or empty lists do nothing.
  virtual void subsribeStreaming(const std::optional<UserIdList>& userIds) = 0;
  virtual void stopSubscribeStreaming(const std::optional<UserIdList>& userIds) = 0;
  virtual void resetAudioDeviceConfigure() = 0;
};

}  // namespace korvu
