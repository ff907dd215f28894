/*
 * Keeps the newest remote frame, a frame counter and the last reported size behind one mutex, so
 * that media threads can write while other threads read copies. Each frame also passes through the
 * size report, which tells the delegate only about a change. The delegate is called after the lock
 * is released, so it may query the view from inside the call.
 */
#include "korvu/RTCRemoteVideoView.h"

#include <cstdio>

namespace korvu {

std::shared_ptr<RTCRemoteVideoView> RTCRemoteVideoView::initWithDelegate(
    std::weak_ptr<RTCRemoteVideoViewDelegate> listener) {
  return std::make_shared<RTCRemoteVideoView>(std::move(listener));
}

RTCRemoteVideoView::RTCRemoteVideoView(std::weak_ptr<RTCRemoteVideoViewDelegate> listener)
    : delegate_(std::move(listener)) {}

void RTCRemoteVideoView::reportVideoSize(int32_t width, int32_t height) {
  platform::Size size{static_cast<double>(width), static_cast<double>(height)};
  {
    std::lock_guard lock(mutex_);
    if (size_ && *size_ == size) return;
    size_ = size;
  }
  if (auto delegate = delegate_.lock()) delegate->remoteVideoView(this, size);
}

void RTCRemoteVideoView::renderFrame(const platform::Image& frame) {
  {
    std::lock_guard lock(mutex_);
    lastFrame_ = frame;
    ++renderedFrames_;
  }
  // The lock above has to be released by now, because reportVideoSize() takes the same
  // non-recursive mutex.
  reportVideoSize(frame.width(), frame.height());
}

void RTCRemoteVideoView::resetVideoSize() {
  std::lock_guard lock(mutex_);
  size_.reset();
}

std::optional<platform::Size> RTCRemoteVideoView::videoSize() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::optional<platform::Image> RTCRemoteVideoView::lastFrame() const {
  std::lock_guard lock(mutex_);
  return lastFrame_;
}

uint64_t RTCRemoteVideoView::renderedFrames() const {
  std::lock_guard lock(mutex_);
  return renderedFrames_;
}

std::string RTCRemoteVideoView::description() const {
  char buf[64];
  std::snprintf(buf, sizeof buf,
                "<RTCRemoteVideoView: %p; frame = ", static_cast<const void*>(this));
  return buf + frame().description() + ">";
}

}  // namespace korvu
