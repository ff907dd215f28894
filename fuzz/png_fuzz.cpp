// The PNG encoder: any small image in every pixel format with any options is encoded, decoded
// again and compared pixel by pixel.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/Image.h"
#include "platform/PngEncoder.h"

using platform::Image;
using platform::PixelFormat;

// Draws the image size, pixel format and encoder options from the input, fills the pixels, then
// sends the image through PngEncoder::encode and Image::decodePng. It aborts if a step yields
// nothing, if the size or format is not the expected one, or if a pixel changed on the way.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int width = in.ConsumeIntegralInRange(1, 300);
  const int height = in.ConsumeIntegralInRange(1, 64);
  const auto format = static_cast<PixelFormat>(in.ConsumeIntegralInRange(0, 2));
  platform::PngEncodeOptions options;
  options.compressionLevel = in.ConsumeIntegralInRange(0, 9);
  options.filter = static_cast<platform::PngFilter>(in.ConsumeIntegralInRange(0, 5));
  options.strategy = static_cast<platform::PngStrategy>(in.ConsumeIntegralInRange(0, 3));
  const size_t bpp = platform::bytesPerPixel(format);
  // Up to 7 spare bytes end a row, so the stride need not be a multiple of the pixel size: width 3
  // at 4 bytes per pixel plus 5 gives 17.
  const size_t stride = width * bpp + in.ConsumeIntegralInRange(0, 7);
  // Pixels: the rest of the input, repeated to fill the image.
  std::vector<uint8_t> pixels(stride * height);
  const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
  // The empty check prevents a modulo by zero; the image is then all zeros.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = rest.empty() ? 0 : rest[i % rest.size()];

  auto image = Image::copyPixels(pixels.data(), width, height, stride, format);
  if (!image) abort();
  auto png = platform::PngEncoder::encode(*image, options);
  if (!png) abort();
  auto decoded = Image::decodePng(*png);
  if (!decoded || decoded->width() != width || decoded->height() != height) abort();
  // BGRA8 comes back as BGRA8; the opaque formats as RGB8.
  const PixelFormat want = format == PixelFormat::BGRA8 ? PixelFormat::BGRA8 : PixelFormat::RGB8;
  if (decoded->format() != want) abort();
  for (int y = 0; y < height; ++y) {
    const uint8_t* a = image->row(y);
    const uint8_t* b = decoded->row(y);
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = a + x * bpp;
      // The decoded pixel size can differ from the source's, so each side steps by its own; row
      // padding is not compared.
      const uint8_t* q = b + x * platform::bytesPerPixel(want);
      bool same = false;
      switch (format) {
        case PixelFormat::BGRA8:
          same = p[0] == q[0] && p[1] == q[1] && p[2] == q[2] && p[3] == q[3];
          break;
        case PixelFormat::BGRX8:
          // Blue and red swap places in the RGB8 result, and the fourth source byte is left out of
          // the comparison.
          same = p[2] == q[0] && p[1] == q[1] && p[0] == q[2];
          break;
        case PixelFormat::RGB8:
          same = p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
          break;
      }
      if (!same) abort();
    }
  }
  return 0;
}
