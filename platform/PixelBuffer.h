// One video frame's pixels: a packed 32-bit BGRA bitmap (width, height, row stride) whose bytes
// live in a shared, immutable buffer, so handing a frame on never copies it.
//
// A pixel buffer is built as it is told, so a test can make a malformed one (a wrong pixel
// format, a stride shorter than a row, a buffer too small for its rows); isWellFormed() tells,
// and image() and PixelBufferReadLock hand out no pixels for such a buffer.
//
// Immutable; any thread. Shared as std::shared_ptr<const PixelBuffer>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/CameraTypes.h"
#include "platform/Export.h"
#include "platform/Image.h"

namespace platform {

class DHKIT_EXPORT PixelBuffer {
 public:
  PixelBuffer(uint32_t pixelFormatType, int32_t width, int32_t height, size_t bytesPerRow,
              std::shared_ptr<const Image::Buffer> pixels);
  static std::shared_ptr<const PixelBuffer> create(uint32_t pixelFormatType, int32_t width,
                                                   int32_t height, size_t bytesPerRow,
                                                   std::shared_ptr<const Image::Buffer> pixels);

  uint32_t pixelFormatType() const { return pixelFormatType_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  const std::shared_ptr<const Image::Buffer>& pixels() const { return pixels_; }

  // BGRA, both dimensions positive (and at most Image::kMaxDimension), rows at least
  // width * 4 bytes apart, and a buffer holding every row.
  bool isWellFormed() const;
  // The frame as an image that shares the pixels (BGRA8). Absent when not well formed.
  std::optional<Image> image() const;

  // "<PixelBuffer 640x480 BGRA stride 2560>"
  std::string description() const;

 private:
  uint32_t pixelFormatType_;
  int32_t width_;
  int32_t height_;
  size_t bytesPerRow_;
  std::shared_ptr<const Image::Buffer> pixels_;
};

// Read access to a pixel buffer's bytes for the lock's lifetime. A packed buffer has one plane,
// plane 0. baseAddress() is null for a buffer that is not well formed or another plane.
class DHKIT_EXPORT PixelBufferReadLock {
 public:
  explicit PixelBufferReadLock(const PixelBuffer& buffer) : buffer_(buffer) {}
  PixelBufferReadLock(const PixelBufferReadLock&) = delete;
  PixelBufferReadLock& operator=(const PixelBufferReadLock&) = delete;

  const void* baseAddress(size_t plane = 0) const;
  size_t bytesPerRow(size_t plane = 0) const;

 private:
  const PixelBuffer& buffer_;
};

}  // namespace platform
