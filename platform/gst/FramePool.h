// Pixel buffers for decoded frames, recycled: a buffer whose last image has gone back to the pool
// is handed out again for the next frame of the same size, so a 30 fps stream does not allocate,
// page-fault and zero a few megabytes per frame. Keeps at most `kept` free buffers.
//
//   auto pool = FramePool::create();
//   std::shared_ptr<Image::Buffer> pixels = pool->take(stride * height);   // contents undefined
//   ... fill, then Image::create(..., pixels) ...
//
// Any thread. Ownership: shared; a buffer out of the pool keeps the pool's state alive, and one
// that comes back after the pool has gone is freed.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Image.h"

namespace platform::gst {

class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  static std::shared_ptr<FramePool> create(size_t kept = 4);

  // A buffer of `size` bytes whose contents are whatever they were.
  std::shared_ptr<Image::Buffer> take(size_t size);
  // Buffers made anew so far (not recycled).
  size_t made() const;

  explicit FramePool(size_t kept) : kept_(kept) {}

 private:
  void giveBack(Image::Buffer* buffer);

  const size_t kept_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Image::Buffer>> free_;
  size_t made_ = 0;
};

}  // namespace platform::gst
