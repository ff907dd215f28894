#include "platform/PngEncoder.h"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>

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

// One row as PNG stores it: RGB or RGBA.
void storedRow(const Image& image, int y, std::uint8_t* dst) {
  const std::uint8_t* src = image.row(y);
  const size_t width = static_cast<size_t>(image.width());
  switch (image.format()) {
    case PixelFormat::BGRA8:
      for (size_t x = 0; x < width; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = src[3];
      }
      break;
    case PixelFormat::BGRX8:
      for (size_t x = 0; x < width; ++x, src += 4, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
      }
      break;
    case PixelFormat::RGB8:
      std::memcpy(dst, src, width * 3);
      break;
  }
}

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void appendChunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data,
                 size_t length) {
  appendBigEndian(out, static_cast<std::uint32_t>(length));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (length) out.insert(out.end(), data, data + length);
  uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(4 + length));
  appendBigEndian(out, static_cast<std::uint32_t>(crc));
}

// One band of rows, filtered and entropy coded on its own. Without match search no code refers
// to an earlier band, so the bands' raw deflate output concatenates into one valid stream: every
// band but the last ends with a sync flush (an empty stored block, not final).
struct Band {
  int firstRow = 0;
  int endRow = 0;
  bool last = false;
  std::vector<std::uint8_t> deflated;
  uLong adler = 1;
  size_t filteredLength = 0;
  bool ok = false;
};

void encodeBand(const Image& image, PngFilter filter, int level, size_t rowBytes, size_t bpp,
                Band& band) {
  const size_t rows = static_cast<size_t>(band.endRow - band.firstRow);
  std::vector<std::uint8_t> filtered(rows * (rowBytes + 1));
  std::vector<std::uint8_t> previous(rowBytes, 0), current(rowBytes);
  if (band.firstRow > 0 && filter == PngFilter::Up)
    storedRow(image, band.firstRow - 1, previous.data());
  std::uint8_t* out = filtered.data();
  for (int y = band.firstRow; y < band.endRow; ++y) {
    storedRow(image, y, current.data());
    const std::uint8_t* c = current.data();
    switch (filter) {
      case PngFilter::Up: {
        *out++ = 2;
        const std::uint8_t* p = previous.data();
        for (size_t i = 0; i < rowBytes; ++i) out[i] = static_cast<std::uint8_t>(c[i] - p[i]);
        break;
      }
      case PngFilter::Sub: {
        *out++ = 1;
        for (size_t i = 0; i < bpp && i < rowBytes; ++i) out[i] = c[i];
        for (size_t i = bpp; i < rowBytes; ++i)
          out[i] = static_cast<std::uint8_t>(c[i] - c[i - bpp]);
        break;
      }
      default:
        *out++ = 0;
        std::memcpy(out, c, rowBytes);
        break;
    }
    out += rowBytes;
    current.swap(previous);
  }
  band.filteredLength = filtered.size();
  band.adler = adler32(1L, filtered.data(), static_cast<uInt>(filtered.size()));

  z_stream zs{};
  if (deflateInit2(&zs, std::clamp(level, 1, 9), Z_DEFLATED, -15, 9, Z_HUFFMAN_ONLY) != Z_OK)
    return;
  band.deflated.resize(deflateBound(&zs, static_cast<uLong>(filtered.size())) + 16);
  zs.next_in = filtered.data();
  zs.avail_in = static_cast<uInt>(filtered.size());
  zs.next_out = band.deflated.data();
  zs.avail_out = static_cast<uInt>(band.deflated.size());
  int rc = deflate(&zs, band.last ? Z_FINISH : Z_SYNC_FLUSH);
  band.ok = band.last ? rc == Z_STREAM_END : (rc == Z_OK && zs.avail_in == 0);
  band.deflated.resize(zs.total_out);
  deflateEnd(&zs);
}

// The fast settings (entropy coding only, a fixed simple filter), with the rows split into
// bands encoded in parallel.
std::optional<std::vector<std::uint8_t>> encodeInBands(const Image& image,
                                                       const PngEncodeOptions& options) {
  const bool alpha = image.format() == PixelFormat::BGRA8;
  const size_t bpp = alpha ? 4 : 3;
  const size_t rowBytes = static_cast<size_t>(image.width()) * bpp;
  const int height = image.height();
  // Bands of at least 64 rows, one per core up to four.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int count = std::clamp(std::min(cores, 4), 1, std::max(1, height / 64));
  std::vector<Band> bands(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    bands[static_cast<size_t>(i)].firstRow = height * i / count;
    bands[static_cast<size_t>(i)].endRow = height * (i + 1) / count;
  }
  bands.back().last = true;
  std::vector<std::thread> workers;
  for (size_t i = 1; i < bands.size(); ++i) {
    workers.emplace_back(encodeBand, std::cref(image), options.filter, options.compressionLevel,
                         rowBytes, bpp, std::ref(bands[i]));
  }
  encodeBand(image, options.filter, options.compressionLevel, rowBytes, bpp, bands[0]);
  for (auto& w : workers) w.join();

  uLong adler = 1;
  size_t idatLength = 2 + 4;
  for (const Band& b : bands) {
    if (!b.ok) return std::nullopt;
    adler = adler32_combine(adler, b.adler, static_cast<z_off_t>(b.filteredLength));
    idatLength += b.deflated.size();
  }
  std::vector<std::uint8_t> idat;
  idat.reserve(idatLength);
  idat.push_back(0x78);  // deflate, 32 KiB window
  idat.push_back(0x01);  // fastest; header check bits
  for (const Band& b : bands) idat.insert(idat.end(), b.deflated.begin(), b.deflated.end());
  appendBigEndian(idat, static_cast<std::uint32_t>(adler));

  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out.reserve(idat.size() + 64);
  std::vector<std::uint8_t> ihdr;
  appendBigEndian(ihdr, static_cast<std::uint32_t>(image.width()));
  appendBigEndian(ihdr, static_cast<std::uint32_t>(height));
  ihdr.insert(ihdr.end(), {8, static_cast<std::uint8_t>(alpha ? 6 : 2), 0, 0, 0});
  appendChunk(out, "IHDR", ihdr.data(), ihdr.size());
  appendChunk(out, "IDAT", idat.data(), idat.size());
  appendChunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> PngEncoder::encode(const Image& image,
                                                            const PngEncodeOptions& options) {
  if (image.isEmpty()) return std::nullopt;
  if (options.strategy == PngStrategy::HuffmanOnly && options.compressionLevel > 0 &&
      (options.filter == PngFilter::None || options.filter == PngFilter::Sub ||
       options.filter == PngFilter::Up)) {
    return encodeInBands(image, options);
  }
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
    const std::uint8_t* row = image.row(y);
    if (image.format() != PixelFormat::RGB8) {
      storedRow(image, y, scratch.data());
      row = scratch.data();
    }
    int rc = spng_encode_row(c.ctx, row, outRow);
    if (rc != 0 && !(rc == SPNG_EOI && y == image.height() - 1)) return std::nullopt;
  }
  return out;
}

}  // namespace platform
