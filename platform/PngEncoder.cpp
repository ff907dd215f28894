#include "platform/PngEncoder.h"

#include <spng.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

int filterChoice(PngFilter filter) {
  switch (filter) {
    case PngFilter::None:
      return SPNG_FILTER_CHOICE_NONE;
    case PngFilter::Sub:
      return SPNG_FILTER_CHOICE_SUB;
    case PngFilter::Up:
      return SPNG_FILTER_CHOICE_UP;
    case PngFilter::Average:
      return SPNG_FILTER_CHOICE_AVG;
    case PngFilter::Paeth:
      return SPNG_FILTER_CHOICE_PAETH;
    case PngFilter::Adaptive:
      return SPNG_FILTER_CHOICE_ALL;
  }
  return SPNG_FILTER_CHOICE_ALL;
}

int zlibStrategy(PngStrategy strategy) {
  switch (strategy) {
    case PngStrategy::Default:
      return 0;  // Z_DEFAULT_STRATEGY
    case PngStrategy::Filtered:
      return 1;  // Z_FILTERED
    case PngStrategy::HuffmanOnly:
      return 2;  // Z_HUFFMAN_ONLY
    case PngStrategy::Rle:
      return 3;  // Z_RLE
  }
  return 0;
}

int appendToVector(spng_ctx*, void* user, void* src, size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(src);
  out->insert(out->end(), bytes, bytes + length);
  return 0;
}

struct EncoderContext {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  ~EncoderContext() { spng_ctx_free(ctx); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> PngEncoder::encode(const Image& image,
                                                            const PngEncodeOptions& options) {
  if (image.isEmpty()) return std::nullopt;
  EncoderContext c;
  if (!c.ctx) return std::nullopt;

  const bool alpha = image.format() == PixelFormat::BGRA8;
  const size_t width = static_cast<size_t>(image.width());
  const size_t outRow = width * (alpha ? 4 : 3);
  std::vector<std::uint8_t> out;
  out.reserve(outRow * static_cast<size_t>(image.height()) / 2 + 1024);

  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(image.width());
  ihdr.height = static_cast<uint32_t>(image.height());
  ihdr.bit_depth = 8;
  ihdr.color_type = alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  if (spng_set_png_stream(c.ctx, appendToVector, &out) != 0 || spng_set_ihdr(c.ctx, &ihdr) != 0 ||
      spng_set_option(c.ctx, SPNG_IMG_COMPRESSION_LEVEL,
                      std::clamp(options.compressionLevel, 0, 9)) != 0 ||
      spng_set_option(c.ctx, SPNG_IMG_COMPRESSION_STRATEGY, zlibStrategy(options.strategy)) != 0 ||
      spng_set_option(c.ctx, SPNG_FILTER_CHOICE, filterChoice(options.filter)) != 0) {
    return std::nullopt;
  }
  if (spng_encode_image(c.ctx, nullptr, 0, SPNG_FMT_PNG,
                        SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0) {
    return std::nullopt;
  }

  // PNG stores RGB(A); BGR(A/X) rows are reordered into a scratch row first.
  std::vector<std::uint8_t> scratch(image.format() == PixelFormat::RGB8 ? 0 : outRow);
  for (int y = 0; y < image.height(); ++y) {
    const std::uint8_t* src = image.row(y);
    const std::uint8_t* row = src;
    if (image.format() == PixelFormat::BGRA8) {
      std::uint8_t* d = scratch.data();
      for (size_t x = 0; x < width; ++x, src += 4, d += 4) {
        d[0] = src[2];
        d[1] = src[1];
        d[2] = src[0];
        d[3] = src[3];
      }
      row = scratch.data();
    } else if (image.format() == PixelFormat::BGRX8) {
      std::uint8_t* d = scratch.data();
      for (size_t x = 0; x < width; ++x, src += 4, d += 3) {
        d[0] = src[2];
        d[1] = src[1];
        d[2] = src[0];
      }
      row = scratch.data();
    }
    int rc = spng_encode_row(c.ctx, row, outRow);
    if (rc != 0 && !(rc == SPNG_EOI && y == image.height() - 1)) return std::nullopt;
  }
  return out;
}

}  // namespace platform
