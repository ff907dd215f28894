/*
 * Builds immutable images from a shared buffer, from raw rows in memory or from PNG data. The
 * paths form a chain: loadPng() reads the bytes for decodePng(), and both decodePng() and
 * copyPixels() fill a new buffer and hand it to create(), which checks geometry and buffer size
 * before it sets any field. A failed step gives an absent result, never a half-filled image.
 */
#include "platform/Image.h"

#include <spng.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace platform {

namespace {

// Decoding refuses images whose pixels would need more memory than this.
constexpr size_t kMaxDecodedBytes = size_t{256} << 20;

// Sets *needed only when it returns true. The last row needs no padding after its pixels: a 2x3
// RGB8 image with stride 8 needs 8 * 2 + 6 = 22 bytes, not 24.
bool validGeometry(int width, int height, size_t stride, PixelFormat format, size_t* needed) {
  if (width <= 0 || height <= 0 || width > Image::kMaxDimension || height > Image::kMaxDimension) {
    return false;
  }
  size_t rowBytes = static_cast<size_t>(width) * bytesPerPixel(format);
  if (stride < rowBytes) return false;
  // Dividing first keeps stride * height from wrapping around; copyPixels() relies on this too
  // when it sizes its buffer with the full product.
  if (stride > std::numeric_limits<size_t>::max() / static_cast<size_t>(height)) return false;
  *needed = stride * static_cast<size_t>(height - 1) + rowBytes;
  return true;
}

// Frees the decoder context on every return path of decodePng(). Copying is deleted because two
// owners would free the same context twice.
struct SpngContext {
  spng_ctx* ctx;
  explicit SpngContext(int flags) : ctx(spng_ctx_new(flags)) {}
  ~SpngContext() { spng_ctx_free(ctx); }
  SpngContext(const SpngContext&) = delete;
  SpngContext& operator=(const SpngContext&) = delete;
};

}  // namespace

size_t bytesPerPixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::BGRA8:
    case PixelFormat::BGRX8:
      return 4;
    case PixelFormat::RGB8:
      return 3;
  }
  return 4;
}

std::optional<Image> Image::create(int width, int height, size_t stride, PixelFormat format,
                                   std::shared_ptr<const Buffer> pixels) {
  size_t needed = 0;
  if (!pixels || !validGeometry(width, height, stride, format, &needed)) return std::nullopt;
  if (pixels->size() < needed) return std::nullopt;
  Image image;
  image.width_ = width;
  image.height_ = height;
  image.stride_ = stride;
  image.format_ = format;
  image.pixels_ = std::move(pixels);
  return image;
}

std::optional<Image> Image::copyPixels(const void* data, int width, int height, size_t stride,
                                       PixelFormat format) {
  size_t needed = 0;
  if (!data || !validGeometry(width, height, stride, format, &needed)) return std::nullopt;
  // The vector starts zero-filled, which is what makes the padding bytes zero when rows are copied
  // one by one.
  auto buffer = std::make_shared<Buffer>(stride * static_cast<size_t>(height));
  size_t rowBytes = static_cast<size_t>(width) * bytesPerPixel(format);
  const auto* src = static_cast<const std::uint8_t*>(data);
  if (stride == rowBytes) {
    std::memcpy(buffer->data(), src, rowBytes * static_cast<size_t>(height));
  } else {
    // Copies only the pixels of each row, so the source may end right after the last row's pixels,
    // without padding.
    for (int y = 0; y < height; ++y) {
      std::memcpy(buffer->data() + static_cast<size_t>(y) * stride,
                  src + static_cast<size_t>(y) * stride, rowBytes);
    }
  }
  return create(width, height, stride, format, std::move(buffer));
}

std::optional<Image> Image::decodePng(std::span<const std::uint8_t> data) {
  SpngContext c(0);
  if (!c.ctx) return std::nullopt;
  spng_set_image_limits(c.ctx, kMaxDimension, kMaxDimension);
  spng_set_chunk_limits(c.ctx, size_t{16} << 20, size_t{64} << 20);
  if (spng_set_png_buffer(c.ctx, data.data(), data.size()) != 0) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(c.ctx, &ihdr) != 0) return std::nullopt;
  spng_trns trns{};
  // spng_get_trns() returns 0 only when the file has a transparency chunk, so palette, grey or RGB
  // images with one also take the alpha path.
  bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
               ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
               spng_get_trns(c.ctx, &trns) == 0;
  int fmt = alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  size_t size = 0;
  // Checked before the buffer is allocated, since the dimension limits alone allow too much: 16384
  // x 16384 in RGBA8 would take 1 GiB, four times kMaxDecodedBytes.
  if (spng_decoded_image_size(c.ctx, fmt, &size) != 0 || size > kMaxDecodedBytes) {
    return std::nullopt;
  }
  auto buffer = std::make_shared<Buffer>(size);
  if (spng_decode_image(c.ctx, buffer->data(), size, fmt, alpha ? SPNG_DECODE_TRNS : 0) != 0) {
    return std::nullopt;
  }
  int width = static_cast<int>(ihdr.width);
  int height = static_cast<int>(ihdr.height);
  if (alpha) {  // RGBA -> BGRA
    // The decoder writes red first while BGRA8 stores blue first, so bytes 0 and 2 of each pixel
    // trade places; RGB8 output already has the right order.
    for (size_t i = 0; i + 3 < size; i += 4) std::swap((*buffer)[i], (*buffer)[i + 2]);
  }
  PixelFormat format = alpha ? PixelFormat::BGRA8 : PixelFormat::RGB8;
  return create(width, height, static_cast<size_t>(width) * bytesPerPixel(format), format,
                std::move(buffer));
}

std::optional<Image> Image::loadPng(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return decodePng(bytes);
}

std::string Image::description() const {
  const char* name = format_ == PixelFormat::BGRA8   ? "BGRA8"
                     : format_ == PixelFormat::BGRX8 ? "BGRX8"
                                                     : "RGB8";
  return "<Image " + std::to_string(width_) + "x" + std::to_string(height_) + " " + name + ">";
}

}  // namespace platform
