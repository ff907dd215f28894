/*
 * Recycles pixel buffers through the deleter of the shared_ptr that take() hands out: the last
 * release puts the buffer on a mutex-guarded free list.
 */
#include "platform/gst/FramePool.h"

namespace platform::gst {

std::shared_ptr<FramePool> FramePool::create(size_t kept) {
  return std::make_shared<FramePool>(kept);
}

std::shared_ptr<Image::Buffer> FramePool::take(size_t size) {
  std::unique_ptr<Image::Buffer> buffer;
  {
    std::lock_guard lock(mutex_);
    // A buffer of another size is freed and the search goes on, until one matches or the list is
    // empty.
    while (!free_.empty() && !buffer) {
      buffer = std::move(free_.back());
      free_.pop_back();
      if (buffer->size() != size) buffer.reset();  // another size: the stream changed
    }
    if (!buffer) ++made_;
  }
  if (!buffer) buffer = std::make_unique<Image::Buffer>(size);
  std::weak_ptr<FramePool> weak = weak_from_this();
  return std::shared_ptr<Image::Buffer>(buffer.release(), [weak](Image::Buffer* b) {
    if (auto pool = weak.lock()) {
      pool->giveBack(b);
    } else {
      delete b;
    }
  });
}

void FramePool::giveBack(Image::Buffer* buffer) {
  // Declared before the lock, so a buffer the full list refuses is freed after unlocking.
  std::unique_ptr<Image::Buffer> owned(buffer);
  std::lock_guard lock(mutex_);
  if (free_.size() < kept_) free_.push_back(std::move(owned));
}

size_t FramePool::made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

}  // namespace platform::gst
