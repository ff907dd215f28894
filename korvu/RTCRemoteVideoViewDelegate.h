// Listener of an RTCRemoteVideoView: told the size of the remote video when it is first known
// and whenever it changes. Called on a thread of the room object that drives the view.
#pragma once

#include "platform/Export.h"
#include "platform/Geometry.h"

namespace korvu {

class RTCRemoteVideoView;

class DHKIT_EXPORT RTCRemoteVideoViewDelegate {
 public:
  virtual ~RTCRemoteVideoViewDelegate() = default;
  virtual void remoteVideoView(RTCRemoteVideoView* view, platform::Size didChangeVideoSize) = 0;
};

}  // namespace korvu
