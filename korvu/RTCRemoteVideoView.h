// The view in which the room shows the subscribed remote video. The application creates it with
// initWithDelegate(), hands it to KorvuRtcRoomApi::setRemoteDisplay() and adds videoView() to its
// own views; the room then reports the video size (and, with a media backend, draws frames).
//
//   auto remote = korvu::RTCRemoteVideoView::initWithDelegate(weakSelf);
//   room->setRemoteDisplay(remote);
//   addSubview(remote->videoView());
//
// Threads: the platform::View side is main-thread only. reportVideoSize(), renderFrame(),
// videoSize() and lastFrame() may be called from any thread (the room's threads call them);
// they touch only this class's own state, under a lock, and call the delegate on the caller's
// thread, outside the lock.
// Ownership: shared; the delegate is held weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "korvu/RTCRemoteVideoViewDelegate.h"
#include "platform/Export.h"
#include "platform/Geometry.h"
#include "platform/Image.h"
#include "platform/VideoFrameSource.h"
#include "platform/View.h"

namespace korvu {

class DHKIT_EXPORT RTCRemoteVideoView : public platform::View, public platform::VideoFrameSource {
 public:
  static std::shared_ptr<RTCRemoteVideoView> initWithDelegate(
      std::weak_ptr<RTCRemoteVideoViewDelegate> listener);
  explicit RTCRemoteVideoView(std::weak_ptr<RTCRemoteVideoViewDelegate> listener);

  // The platform view that shows the video (this view itself).
  std::shared_ptr<platform::View> videoView() { return shared_from_this(); }

  // Called by the room: the remote stream's size. Tells the delegate when the size is first
  // known and whenever it changes; the same size again is not reported. Any thread.
  void reportVideoSize(int32_t width, int32_t height);
  // Called by a media backend with each decoded frame (BGRA); reports the frame's size as
  // reportVideoSize() does and keeps the frame for drawing. Any thread.
  void renderFrame(const platform::Image& frame);
  // Forgets the size, so that the next report is told again (a new subscription).
  void resetVideoSize();

  std::optional<platform::Size> videoSize() const;
  std::optional<platform::Image> lastFrame() const;
  uint64_t renderedFrames() const;

  std::string description() const override;

  // --- platform::VideoFrameSource: what a drawing window backend shows.
  std::optional<platform::Image> latestVideoFrame() const override { return lastFrame(); }
  uint64_t videoFrameCount() const override { return renderedFrames(); }

 private:
  std::weak_ptr<RTCRemoteVideoViewDelegate> delegate_;
  mutable std::mutex mutex_;
  std::optional<platform::Size> size_;
  std::optional<platform::Image> lastFrame_;
  uint64_t renderedFrames_ = 0;
};

}  // namespace korvu
