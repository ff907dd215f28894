#include "korvu/net/NetRoomFactory.h"

namespace korvu::net {
namespace {

// Placeholder until the network room lands: accepts every call and reports nothing.
class IdleRoom : public KorvuRtcRoomApi {
 public:
  void setMediaServerIp(const std::string&) override {}
  void setParamSettings(const std::shared_ptr<RtcParameterSettings>&, int32_t) override {}
  void setVideoCaptureFactory(std::weak_ptr<KorvuVideoCaptureFactory>) override {}
  void enableAgc(bool) override {}
  void setAudioSessionDelegate(std::weak_ptr<KorvuRtcRoomApiAudioSessionDelegate>) override {}
  void setAudioRecordDelegate(std::weak_ptr<KorvuRtcApiAudioRecordDelegate>) override {}
  void presetLoudSpeaker(bool) override {}
  void setEngineStateStatistics(bool) override {}
  void setAudioSessionMode(const std::string&) override {}
  void setRemoteDisplay(std::shared_ptr<RTCRemoteVideoView>) override {}
  void setSignalServerWithUrl(const std::string&, int32_t) override {}
  void setSignalServerUrlWithSSL(const std::string&, int32_t, bool) override {}
  void loginRtcRoomWithRoomName(const std::string&, int64_t, const std::string&) override {}
  void logoutRtcRoom() override {}
  RtcRoomUserInfo getUserAttribute(int64_t userID) override { return {userID, {}}; }
  void publishStreaming() override {}
  void enableLocalAudio(bool) override {}
  void muteCamera() override {}
  void muteMicphone(bool) override {}
  void muteSpeaker(bool) override {}
  void switchAudioCategaryWithSpeaker(bool) override {}
  void setSoundMode(int32_t) override {}
  void setRemoteAudioPlayState(int32_t, int64_t) override {}
  void setRemoteVideoPlayState(int32_t, int64_t) override {}
  void subsribeStreaming(const std::optional<UserIdList>&) override {}
  void stopSubscribeStreaming(const std::optional<UserIdList>&) override {}
  void resetAudioDeviceConfigure() override {}
};

}  // namespace

std::shared_ptr<KorvuRtcRoomApi> NetRoomFactory::create(const std::string&, const std::string&,
                                                        std::weak_ptr<KorvuRtcRoomDelegate>) {
  return std::make_shared<IdleRoom>();
}

}  // namespace korvu::net
