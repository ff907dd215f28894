// A view whose content is a stream of video frames (the remote video of an RTC room): a window
// backend that draws views shows the latest frame over the view's bounds, and draws again when
// the frame count moves.
//
// Threads: both calls from any thread; they must not block for long (the frames arrive on
// another thread, which a drawing pass must never hold up). Ownership: the view owns its frames;
// the Image returned shares its pixels.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/Export.h"
#include "platform/Image.h"

namespace platform {

class DHKIT_EXPORT VideoFrameSource {
 public:
  virtual ~VideoFrameSource() = default;
  // The latest frame, or nullopt before the first.
  virtual std::optional<Image> latestVideoFrame() const = 0;
  // Frames received so far.
  virtual uint64_t videoFrameCount() const = 0;
};

}  // namespace platform
