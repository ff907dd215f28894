// A bitmap image: width, height, row stride, pixel format and the pixel bytes, which are held
// in a shared, immutable buffer, so copying an Image is cheap and a copy stays valid after the
// source of the pixels (a camera frame) has been recycled.
//
// Immutable after creation; any thread. Share across threads as
// std::shared_ptr<const Image> (exchanged atomically or under a lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Export.h"

namespace platform {

enum class PixelFormat {
  BGRA8,  // 4 bytes per pixel: blue, green, red, alpha (straight, not premultiplied)
  BGRX8,  // 4 bytes per pixel: blue, green, red, then a byte that is ignored (opaque image)
  RGB8,   // 3 bytes per pixel: red, green, blue (opaque image)
};

DHKIT_EXPORT size_t bytesPerPixel(PixelFormat format);

class DHKIT_EXPORT Image {
 public:
  using Buffer = std::vector<std::uint8_t>;

  // The empty image (0 by 0, no pixels).
  Image() = default;

  // Wraps `pixels` without copying. Absent when a dimension is not positive or exceeds
  // kMaxDimension, `stride` is smaller than a row, or the buffer is too small.
  static std::optional<Image> create(int width, int height, size_t stride, PixelFormat format,
                                     std::shared_ptr<const Buffer> pixels);
  // Copies `height` rows of `width` pixels from `data` (rows `stride` bytes apart). The image
  // keeps the same stride; padding bytes are zero. Absent on the same conditions as create().
  static std::optional<Image> copyPixels(const void* data, int width, int height, size_t stride,
                                         PixelFormat format);
  // Decodes PNG data: images with an alpha channel or transparency become BGRA8, the others
  // RGB8 (16-bit samples are reduced to 8). Absent for data that is not a valid PNG or is
  // larger than kMaxDimension in either direction.
  static std::optional<Image> decodePng(std::span<const std::uint8_t> data);
  // Reads and decodes a PNG file. Absent when the file cannot be read or decoded.
  static std::optional<Image> loadPng(const std::string& path);

  static constexpr int kMaxDimension = 16384;

  int width() const { return width_; }
  int height() const { return height_; }
  size_t stride() const { return stride_; }
  PixelFormat format() const { return format_; }
  bool isEmpty() const { return width_ == 0 || height_ == 0; }
  bool hasAlpha() const { return format_ == PixelFormat::BGRA8; }

  // First byte of row y (0 <= y < height()).
  const std::uint8_t* row(int y) const {
    return pixels_->data() + static_cast<size_t>(y) * stride_;
  }
  // The shared pixel buffer (null for the empty image).
  const std::shared_ptr<const Buffer>& buffer() const { return pixels_; }

  // "<Image 640x480 BGRA8>"
  std::string description() const;

 private:
  int width_ = 0;
  int height_ = 0;
  size_t stride_ = 0;
  PixelFormat format_ = PixelFormat::BGRA8;
  std::shared_ptr<const Buffer> pixels_;
};

}  // namespace platform
