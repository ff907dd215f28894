/*
 * Checks that a frame's stated format, size and stride fit its bytes before handing those bytes
 * out. The constructor stores what it is given, so image() and the read lock's baseAddress() each
 * go through isWellFormed() first.
 */
#include "platform/PixelBuffer.h"

namespace platform {

PixelBuffer::PixelBuffer(uint32_t pixelFormatType, int32_t width, int32_t height,
                         size_t bytesPerRow, std::shared_ptr<const Image::Buffer> pixels)
    : pixelFormatType_(pixelFormatType),
      width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow),
      pixels_(std::move(pixels)) {}

std::shared_ptr<const PixelBuffer> PixelBuffer::create(
    uint32_t pixelFormatType, int32_t width, int32_t height, size_t bytesPerRow,
    std::shared_ptr<const Image::Buffer> pixels) {
  return std::make_shared<const PixelBuffer>(pixelFormatType, width, height, bytesPerRow,
                                             std::move(pixels));
}

bool PixelBuffer::isWellFormed() const {
  if (pixelFormatType_ != kPixelFormat32BGRA || !pixels_) return false;
  if (width_ <= 0 || height_ <= 0 || width_ > Image::kMaxDimension ||
      height_ > Image::kMaxDimension) {
    return false;
  }
  // Widened before multiplying, so the row length is computed in size_t.
  const size_t row = static_cast<size_t>(width_) * 4;
  if (bytesPerRow_ < row) return false;
  // The last row needs only its pixels, not the padding up to the stride. A 2 by 3 frame with
  // stride 12 needs 12 * 2 + 8 = 32 bytes, not 36.
  return pixels_->size() >= bytesPerRow_ * static_cast<size_t>(height_ - 1) + row;
}

std::optional<Image> PixelBuffer::image() const {
  if (!isWellFormed()) return std::nullopt;
  return Image::create(width_, height_, bytesPerRow_, PixelFormat::BGRA8, pixels_);
}

std::string PixelBuffer::description() const {
  std::string format =
      pixelFormatType_ == kPixelFormat32BGRA ? "BGRA" : std::to_string(pixelFormatType_);
  return "<PixelBuffer " + std::to_string(width_) + "x" + std::to_string(height_) + " " + format +
         " stride " + std::to_string(bytesPerRow_) + ">";
}

const void* PixelBufferReadLock::baseAddress(size_t plane) const {
  if (plane != 0 || !buffer_.isWellFormed()) return nullptr;
  return buffer_.pixels()->data();
}

// Unlike baseAddress(), this reports the stored stride even for a malformed buffer, so a non-zero
// result doesn't mean there are bytes to read.
size_t PixelBufferReadLock::bytesPerRow(size_t plane) const {
  return plane == 0 ? buffer_.bytesPerRow() : 0;
}

}  // namespace platform
