// The RTC view's public listener: the session's own listener (normally the cloud view). It
// receives the RTC library's room callbacks after the RTC view has handled them, the remote
// video's size, recorded microphone audio and camera images. onRoomEventUpdate() is required;
// every other callback is optional (an empty default).
//
// Threads: every callback arrives on the thread where it happened: an RTC library thread (room
// events, states, video size, audio) or the camera's frame queue (onCameraRecord). Held weakly.
#pragma once

#include <cstdint>

#include "korvu/KorvuRtcApiAudioRecordDelegate.h"
#include "korvu/KorvuRtcRoomApiAudioSessionDelegate.h"
#include "korvu/KorvuRtcRoomDelegate.h"
#include "korvu/RTCRemoteVideoViewDelegate.h"
#include "platform/Export.h"

namespace platform {
class Image;
}

namespace tavelin {

class DHKIT_EXPORT DigitalHumanRtcDelegate : public korvu::KorvuRtcRoomDelegate,
                                             public korvu::RTCRemoteVideoViewDelegate,
                                             public korvu::KorvuRtcRoomApiAudioSessionDelegate,
                                             public korvu::KorvuRtcApiAudioRecordDelegate {
 public:
  ~DigitalHumanRtcDelegate() override = default;

  // One camera frame as an image; the image stays valid after the frame is recycled.
  virtual void onCameraRecord(const platform::Image& image) { (void)image; }
  // A peer-connection state (the room's states, widened).
  virtual void onPeerConnectStateUpdate(int64_t state) { (void)state; }

  // Optional here, although the room's own listener must implement them.
  void onPeerConnectStateUpdateWithType(int32_t type, int32_t stats) override {
    (void)type;
    (void)stats;
  }
  // The room's form: passed to the 64-bit callback above.
  void onPeerConnectStateUpdate(int32_t state) final {
    onPeerConnectStateUpdate(static_cast<int64_t>(state));
  }
  void onStreamInfoUpdate(const korvu::RtcStreamInfo& info) override { (void)info; }
  void onErrorInfoUpdate(int32_t code) override { (void)code; }
  void onEngineStatisticsInfo(const korvu::RtcEngineStatistics& info) override { (void)info; }
  void remoteVideoView(korvu::RTCRemoteVideoView* view,
                       platform::Size didChangeVideoSize) override {
    (void)view;
    (void)didChangeVideoSize;
  }
};

}  // namespace tavelin
