// A recording stand-in for the RTC library's room object, for unit tests of the RTC view.
//
//   auto fake = testsupport::FakeKorvuRoomFactory::install();   // process-wide until uninstall
//   view->login(params);  loop->runUntilIdle();
//   EXPECT_EQ(fake->lastRoom()->calls(), (std::vector<std::string>{
//       "initSDKWithAppID(app, tok)", "setParamSettings(41)", ...}));
//   fake->lastRoom()->raiseRoomEvent(102, 1000);          // on the test's thread
//   fake->lastRoom()->onRoomThread([&] { room->raiseConnectState(1, 153); });  // on another
//
// Every operation is recorded in order as "name(arguments)": booleans as true/false, user id
// lists as "[1, 2]" (absent: "nil"), strings as they are, listeners as "set" or "nil". The
// factory keeps the calls of all its rooms in one list too, creation and injectLogCallBack
// included. The raise* operations call the room's listeners on the calling thread and are not
// recorded.
//
// Threads: any; records are kept under a lock. Ownership: the factory holds its rooms.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvu/KorvuRtcRoomApi.h"
#include "korvu/KorvuRtcRoomFactory.h"

namespace testsupport {

class FakeKorvuRoomFactory;

class FakeKorvuRoom : public korvu::KorvuRtcRoomApi,
                      public std::enable_shared_from_this<FakeKorvuRoom> {
 public:
  FakeKorvuRoom(std::string appId, std::string token,
                std::weak_ptr<korvu::KorvuRtcRoomDelegate> delegate,
                std::weak_ptr<FakeKorvuRoomFactory> factory);
  ~FakeKorvuRoom() override;

  // ---- Records ----
  std::vector<std::string> calls() const;
  // Calls whose name (the text before "(") is `name`.
  std::vector<std::string> callsNamed(const std::string& name) const;
  size_t count(const std::string& name) const;
  bool has(const std::string& call) const;
  void clearCalls();

  const std::string& appId() const { return appId_; }
  const std::string& token() const { return token_; }
  std::shared_ptr<korvu::KorvuRtcRoomDelegate> delegate() const { return delegate_.lock(); }
  std::shared_ptr<korvu::RtcParameterSettings> settings() const;
  std::shared_ptr<korvu::KorvuVideoCaptureFactory> captureFactory() const;
  std::shared_ptr<korvu::KorvuRtcApiAudioRecordDelegate> audioRecordDelegate() const;
  std::shared_ptr<korvu::KorvuRtcRoomApiAudioSessionDelegate> audioSessionDelegate() const;
  std::shared_ptr<korvu::RTCRemoteVideoView> remoteDisplay() const;
  bool loggedIn() const { return loggedIn_.load(); }
  bool loggedOut() const { return loggedOut_.load(); }

  // ---- Raising events (on the calling thread) ----
  void raiseRoomEvent(int64_t type, int64_t userId = 0, const std::string& userName = "");
  void raiseConnectState(int32_t type, int32_t state);
  void raisePeerConnectState(int32_t state);
  void raiseStreamInfo(const korvu::RtcStreamInfo& info);
  void raiseError(int32_t code);
  void raiseStatistics(const korvu::RtcEngineStatistics& info);
  void raiseTextMessage(const std::string& message);
  void raiseTextMessageAttribute(const std::string& message, const std::string& attribute);
  // Through the remote display when one is set (which reports only first and changed sizes);
  // without one nothing happens. Returns whether a display was set.
  bool raiseVideoSize(int32_t width, int32_t height);
  // Calls the audio record listener, whatever the settings say.
  void raiseAudioRecord(const std::vector<uint8_t>& data, int32_t sampleRate = 16000,
                        int32_t channels = 1, int32_t bitDepth = 16, uint32_t type = 0);
  // Runs `task` on a new thread (standing for one of the library's threads) and waits for it.
  static void onRoomThread(const std::function<void()>& task);

  // ---- External capture, as the library drives it ----
  // Asks the capture factory for a device and starts it with this fake's frame sink. Null when
  // no factory is set or it returns none.
  std::shared_ptr<korvu::KorvuVideoCaptureDevice> startExternalCapture(
      const std::string& arg = "external-capturer");
  // korvu_stopAndDeAllocate() then korvu_destroy() on the started device.
  void stopExternalCapture();
  uint64_t capturedFrames() const;
  std::optional<korvu::KorvuMediaTime> lastFrameTime() const;
  std::optional<platform::Image> lastFrame() const;
  std::shared_ptr<korvu::KorvuVideoCaptureClientDelegate> frameSink() const;

  // Returned by getUserAttribute() for every user.
  void setUserName(const std::string& name);

  // ---- KorvuRtcRoomApi ----
  void setMediaServerIp(const std::string& ip) override;
  void setParamSettings(const std::shared_ptr<korvu::RtcParameterSettings>& settings,
                        int32_t paramType) override;
  void setVideoCaptureFactory(std::weak_ptr<korvu::KorvuVideoCaptureFactory> factory) override;
  void enableAgc(bool enable) override;
  void setAudioSessionDelegate(
      std::weak_ptr<korvu::KorvuRtcRoomApiAudioSessionDelegate> delegate) override;
  void setAudioRecordDelegate(
      std::weak_ptr<korvu::KorvuRtcApiAudioRecordDelegate> delegate) override;
  void presetLoudSpeaker(bool loud) override;
  void setEngineStateStatistics(bool enable) override;
  void setAudioSessionMode(const std::string& mode) override;
  void setRemoteDisplay(std::shared_ptr<korvu::RTCRemoteVideoView> remoteView) override;
  void setSignalServerWithUrl(const std::string& host, int32_t port) override;
  void setSignalServerUrlWithSSL(const std::string& host, int32_t port, bool enableSSL) override;
  void loginRtcRoomWithRoomName(const std::string& roomName, int64_t userID,
                                const std::string& displayName) override;
  void logoutRtcRoom() override;
  korvu::RtcRoomUserInfo getUserAttribute(int64_t userID) override;
  void publishStreaming() override;
  void enableLocalAudio(bool enable) override;
  void muteCamera() override;
  void muteMicphone(bool mute) override;
  void muteSpeaker(bool mute) override;
  void switchAudioCategaryWithSpeaker(bool speaker) override;
  void setSoundMode(int32_t mode) override;
  void setRemoteAudioPlayState(int32_t state, int64_t userId) override;
  void setRemoteVideoPlayState(int32_t state, int64_t userId) override;
  void subsribeStreaming(const std::optional<korvu::UserIdList>& userIds) override;
  void stopSubscribeStreaming(const std::optional<korvu::UserIdList>& userIds) override;
  void resetAudioDeviceConfigure() override;

  // "[1, 2]" or "nil".
  static std::string listText(const std::optional<korvu::UserIdList>& ids);

 private:
  class Sink;
  void record(std::string call);

  const std::string appId_;
  const std::string token_;
  const std::weak_ptr<korvu::KorvuRtcRoomDelegate> delegate_;
  const std::weak_ptr<FakeKorvuRoomFactory> factory_;
  std::atomic<bool> loggedIn_{false};
  std::atomic<bool> loggedOut_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::shared_ptr<korvu::RtcParameterSettings> settings_;
  std::weak_ptr<korvu::KorvuVideoCaptureFactory> captureFactory_;
  std::weak_ptr<korvu::KorvuRtcApiAudioRecordDelegate> audioRecord_;
  std::weak_ptr<korvu::KorvuRtcRoomApiAudioSessionDelegate> audioSession_;
  std::shared_ptr<korvu::RTCRemoteVideoView> remoteDisplay_;
  std::shared_ptr<korvu::KorvuVideoCaptureDevice> device_;
  std::shared_ptr<Sink> sink_;
  std::string userName_;
};

class FakeKorvuRoomFactory : public korvu::KorvuRtcRoomFactory,
                             public std::enable_shared_from_this<FakeKorvuRoomFactory> {
 public:
  // Installs a new fake factory process-wide and returns it.
  static std::shared_ptr<FakeKorvuRoomFactory> install();
  // Puts the default (network) factory back.
  static void uninstall();

  std::shared_ptr<korvu::KorvuRtcRoomApi> create(
      const std::string& appId, const std::string& tokenStr,
      std::weak_ptr<korvu::KorvuRtcRoomDelegate> delegate) override;
  void injectLogCallBack(const korvu::KorvuLogCallback& callback, int32_t level) override;

  std::vector<std::shared_ptr<FakeKorvuRoom>> rooms() const;
  std::shared_ptr<FakeKorvuRoom> lastRoom() const;  // null before the first creation
  size_t roomCount() const;
  // Every call of every room, creation included, in order.
  std::vector<std::string> calls() const;
  void clearCalls();
  // Lets go of every room made so far (their owners may still hold them) and of every call
  // record, so a long test keeps its memory flat. lastRoom() is null until the next creation.
  void forgetRooms();
  // The callback of the last injectLogCallBack (empty when none), and its level.
  korvu::KorvuLogCallback logCallback() const;
  int32_t logLevel() const;

  void record(std::string call);  // used by the rooms

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeKorvuRoom>> rooms_;
  std::vector<std::string> calls_;
  korvu::KorvuLogCallback logCallback_;
  int32_t logLevel_ = 0;
};

}  // namespace testsupport
