/*
 * Turns an image into PNG bytes along one of two paths, picked in encode() from the options.
 * Entropy coding alone with a simple filter goes to encodeInBands(), which has encodeBand() filter
 * and deflate each group of rows in parallel, then writes the PNG chunks itself around the joined
 * output. Other settings go row by row through libspng, which appends its output to a vector. Both
 * paths take their pixels in PNG channel order from storedRow(), except that libspng reads RGB8
 * rows straight from the image. A failure on either path gives no result rather than a partial
 * file.
 */
#include "platform/PngEncoder.h"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/CpuCount.h"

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
  // Reached only by a value outside the enum, which is treated as Adaptive.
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

// Write callback for libspng: user is the output vector, and returning 0 reports success so
// encoding goes on.
int appendToVector(spng_ctx*, void* user, void* src, size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(src);
  out->insert(out->end(), bytes, bytes + length);
  return 0;
}

// Frees the context on every return path of encode(). The allocation can fail, so ctx must be
// checked before use.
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
      // The unused fourth byte is dropped: the source moves 4 bytes per pixel and the destination
      // 3, so dst needs width * 3 bytes here against width * 4 for BGRA8.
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

// One band of rows, filtered and entropy coded on its own. Without match search no code refers
// to an earlier band, so the bands' raw deflate output concatenates into one valid stream: every
// band but the last ends with a sync flush (an empty stored block, not final).
struct Band {
  // Rows from firstRow up to, but not including, endRow.
  int firstRow = 0;
  int endRow = 0;
  bool last = false;
  std::vector<std::uint8_t> deflated;
  // Taken over the filtered bytes before compression, as the zlib trailer requires, while crc
  // covers the compressed bytes. 1 is Adler-32's starting value.
  uLong adler = 1;
  uLong crc = 0;  // of `deflated`
  size_t filteredLength = 0;
  // Stays false if encodeBand() returns early, so a deflate setup failure counts as a failed band.
  bool ok = false;
};

// Fills in one band from its row range and last flag, which must be set beforehand. It writes to
// nothing but that band, so several calls can share the image.
void encodeBand(const Image& image, PngFilter filter, int level, size_t rowBytes, size_t bpp,
                Band& band) {
  const size_t rows = static_cast<size_t>(band.endRow - band.firstRow);
  // Each row is preceded by one byte naming its filter: a 640 pixel RGBA row takes 2560 + 1 bytes.
  std::vector<std::uint8_t> filtered(rows * (rowBytes + 1));
  std::vector<std::uint8_t> previous(rowBytes, 0), current(rowBytes);
  // Up needs the row above even when it belongs to another band. It is read from the image, so the
  // filtered bytes don't depend on where the bands are cut. The first band keeps the zero row that
  // PNG prescribes above the top row.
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
        // Differences wrap modulo 256, which the decoder undoes by adding: 3 below 250 is stored
        // as 9, and 9 + 250 wraps back to 3.
        for (size_t i = 0; i < rowBytes; ++i) out[i] = static_cast<std::uint8_t>(c[i] - p[i]);
        break;
      }
      case PngFilter::Sub: {
        *out++ = 1;
        // The first pixel has no left neighbour, so it is stored unchanged; later bytes subtract
        // the same channel one pixel back.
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
    // The row just coded becomes the row above for the next pass, and its old buffer is
    // overwritten by the next storedRow().
    current.swap(previous);
  }
  band.filteredLength = filtered.size();
  band.adler = adler32(1L, filtered.data(), static_cast<uInt>(filtered.size()));

  z_stream zs{};
  // Negative window bits ask for raw deflate without the zlib header and trailer, which
  // encodeInBands() writes once for the whole stream.
  if (deflateInit2(&zs, std::clamp(level, 1, 9), Z_DEFLATED, -15, 9, Z_HUFFMAN_ONLY) != Z_OK)
    return;
  // Room for the whole band in one deflate() call, with 16 bytes on top of the bound for the flush
  // marker. The vector is cut to the real length afterwards.
  band.deflated.resize(deflateBound(&zs, static_cast<uLong>(filtered.size())) + 16);
  zs.next_in = filtered.data();
  zs.avail_in = static_cast<uInt>(filtered.size());
  zs.next_out = band.deflated.data();
  zs.avail_out = static_cast<uInt>(band.deflated.size());
  int rc = deflate(&zs, band.last ? Z_FINISH : Z_SYNC_FLUSH);
  // The last band must reach the end of the stream; the others must have consumed all their input,
  // since a flush doesn't return Z_STREAM_END.
  band.ok = band.last ? rc == Z_STREAM_END : (rc == Z_OK && zs.avail_in == 0);
  band.deflated.resize(zs.total_out);
  deflateEnd(&zs);
  band.crc = crc32(0L, band.deflated.data(), static_cast<uInt>(band.deflated.size()));
}

void putBigEndian(std::uint8_t*& out, std::uint32_t v) {
  *out++ = static_cast<std::uint8_t>(v >> 24);
  *out++ = static_cast<std::uint8_t>(v >> 16);
  *out++ = static_cast<std::uint8_t>(v >> 8);
  *out++ = static_cast<std::uint8_t>(v);
}

// The fast settings (entropy coding only, a fixed simple filter), with the rows split into
// bands encoded in parallel.
std::optional<std::vector<std::uint8_t>> encodeInBands(const Image& image,
                                                       const PngEncodeOptions& options) {
  const bool alpha = image.format() == PixelFormat::BGRA8;
  const size_t bpp = alpha ? 4 : 3;
  const size_t rowBytes = static_cast<size_t>(image.width()) * bpp;
  const int height = image.height();
  // Bands of at least 64 rows, one per usable CPU up to four.
  const int count = std::clamp(std::min(usableCpuCount(), 4), 1, std::max(1, height / 64));
  std::vector<Band> bands(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Neighbouring bands share a boundary, so no row is skipped or coded twice even when the
    // height doesn't divide evenly: 482 rows in four bands start at 0, 120, 241 and 361.
    bands[static_cast<size_t>(i)].firstRow = height * i / count;
    bands[static_cast<size_t>(i)].endRow = height * (i + 1) / count;
  }
  bands.back().last = true;
  // Each call gets its own element of bands, so no lock is needed. The results are read straight
  // after, which relies on all calls having finished.
  runInParallel(bands.size(), [&](size_t i) {
    encodeBand(image, options.filter, options.compressionLevel, rowBytes, bpp, bands[i]);
  });

  // The file is written once, in place: each band's check values were computed beside its
  // coding and are only combined here.
  static constexpr std::uint8_t kZlibHeader[] = {0x78, 0x01};  // deflate, 32 KiB window, fastest
  uLong adler = 1;
  // A chunk's CRC covers its type and data but not its length. The pieces must be added in the
  // order they are written below: type, zlib header, bands, Adler-32.
  uLong idatCrc = crc32(0L, reinterpret_cast<const Bytef*>("IDAT"), 4);
  idatCrc = crc32(idatCrc, kZlibHeader, 2);
  // The 2 byte zlib header and the 4 byte Adler-32 trailer; the bands' sizes are added in the
  // loop.
  size_t idatLength = 2 + 4;
  for (const Band& b : bands) {
    if (!b.ok) return std::nullopt;
    // Combining needs the length of the piece being appended, in the bytes its checksum covers:
    // filtered length for Adler-32, compressed length for the CRC.
    adler = adler32_combine(adler, b.adler, static_cast<z_off_t>(b.filteredLength));
    idatCrc = crc32_combine(idatCrc, b.crc, static_cast<z_off_t>(b.deflated.size()));
    idatLength += b.deflated.size();
  }
  std::uint8_t adlerBytes[4];
  std::uint8_t* a = adlerBytes;
  putBigEndian(a, static_cast<std::uint32_t>(adler));
  idatCrc = crc32(idatCrc, adlerBytes, 4);

  std::uint8_t ihdr[13];
  std::uint8_t* h = ihdr;
  putBigEndian(h, static_cast<std::uint32_t>(image.width()));
  putBigEndian(h, static_cast<std::uint32_t>(height));
  *h++ = 8;                                         // bit depth
  *h++ = static_cast<std::uint8_t>(alpha ? 6 : 2);  // RGBA or RGB
  std::fill(h, std::end(ihdr), std::uint8_t{0});    // compression, filter, interlace methods

  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The exact file size, because the writes through w are not bounds checked. Each chunk costs 12
  // bytes besides its data (length, type and CRC), so the total is idatLength + 57. Anything added
  // to the file must be added here too.
  std::vector<std::uint8_t> out(sizeof kSignature + (12 + sizeof ihdr) + (12 + idatLength) + 12);
  std::uint8_t* w = out.data();
  w = std::copy(std::begin(kSignature), std::end(kSignature), w);
  // A chunk whose data is written whole; IDAT's is assembled below with its check value.
  const auto chunk = [&w](const char type[4], const std::uint8_t* data, size_t length) {
    putBigEndian(w, static_cast<std::uint32_t>(length));
    // Marked after the length field, so that the CRC starts at the chunk type.
    const std::uint8_t* start = w;
    w = std::copy(type, type + 4, w);
    if (length) w = std::copy(data, data + length, w);
    putBigEndian(w, static_cast<std::uint32_t>(crc32(0L, start, static_cast<uInt>(4 + length))));
  };
  chunk("IHDR", ihdr, sizeof ihdr);
  putBigEndian(w, static_cast<std::uint32_t>(idatLength));
  w = std::copy_n("IDAT", 4, w);
  w = std::copy(std::begin(kZlibHeader), std::end(kZlibHeader), w);
  for (const Band& b : bands) w = std::copy(b.deflated.begin(), b.deflated.end(), w);
  w = std::copy(std::begin(adlerBytes), std::end(adlerBytes), w);
  putBigEndian(w, static_cast<std::uint32_t>(idatCrc));
  chunk("IEND", nullptr, 0);
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> PngEncoder::encode(const Image& image,
                                                            const PngEncodeOptions& options) {
  if (image.isEmpty()) return std::nullopt;
  // Average and Paeth must stay out of the band path, where encodeBand() would store them as None.
  // Level 0 stays out as well, since encodeBand() raises it to 1 and would compress where storing
  // was asked for.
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
  // A guess of half the raw size to save regrowth; the vector still grows if the output is larger.
  out.reserve(outRow * static_cast<size_t>(image.height()) / 2 + 1024);

  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(image.width());
  ihdr.height = static_cast<uint32_t>(image.height());
  ihdr.bit_depth = 8;
  ihdr.color_type = alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  // The output stream, header and options must be in place before spng_encode_image() starts the
  // encoding.
  if (spng_set_png_stream(c.ctx, appendToVector, &out) != 0 || spng_set_ihdr(c.ctx, &ihdr) != 0 ||
      spng_set_option(c.ctx, SPNG_IMG_COMPRESSION_LEVEL,
                      std::clamp(options.compressionLevel, 0, 9)) != 0 ||
      spng_set_option(c.ctx, SPNG_IMG_COMPRESSION_STRATEGY, zlibStrategy(options.strategy)) != 0 ||
      spng_set_option(c.ctx, SPNG_FILTER_CHOICE, filterChoice(options.filter)) != 0) {
    return std::nullopt;
  }
  // In progressive mode this call takes no pixels; the rows follow one by one below. The finalize
  // flag has libspng complete the file after the last row.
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
    // libspng answers the final row with SPNG_EOI, which is success there. On an earlier row it
    // means the image ended too soon and counts as a failure.
    if (rc != 0 && !(rc == SPNG_EOI && y == image.height() - 1)) return std::nullopt;
  }
  return out;
}

}  // namespace platform
