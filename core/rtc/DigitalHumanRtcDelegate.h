// The RTC view's public listener: the session's own listener (normally the cloud view). It
// receives the RTC library's room callbacks after the RTC view has handled them, the remote
// video's size, recorded microphone audio and camera images.
//
// Threads: every callback arrives on the thread where it happened: an RTC library thread (room
// events, states, video size, audio) or the camera's frame queue (onCameraRecord). Held weakly.
#pragma once

#include <cstdint>

#include "korvu/KorvuRtcApiAudioRecordDelegate.h"
#include "korvu/KorvuRtcRoomApiAudioSessionDelegate.h"
#include "korvu/KorvuRtcRoomDelegate.h"
#include "korvu/RTCRemoteVideoViewDelegate.h"
#include "platform/Image.h"

namespace tavelin {

class DigitalHumanRtcDelegate : public korvu::KorvuRtcRoomDelegate,
                                public korvu::RTCRemoteVideoViewDelegate,
                                public korvu::KorvuRtcRoomApiAudioSessionDelegate,
                                public korvu::KorvuRtcApiAudioRecordDelegate {
 public:
  ~DigitalHumanRtcDelegate() override = default;

  // One camera frame as an image; the image stays valid after the frame is recycled.
  virtual void onCameraRecord(const platform::Image& image) { (void)image; }
  // A peer-connection state.
  virtual void onPeerConnectStateUpdate(int64_t state) { (void)state; }
};

}  // namespace tavelin
