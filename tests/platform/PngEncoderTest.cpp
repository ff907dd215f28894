/*
 * Checks the PNG encoder by decoding its output and comparing pixels with the source. Synthetic
 * camera-like frames supply the input, and a helper reduces every layout to R, G, B, A so that
 * images of different formats can be compared. Further tests bound the size of the fast default
 * output against slower settings and cover images tall enough to be encoded in bands.
 */
#include "platform/PngEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/Image.h"

using platform::Image;
using platform::PixelFormat;
using platform::PngEncodeOptions;
using platform::PngEncoder;
using platform::PngFilter;
using platform::PngStrategy;

namespace {

// A camera-like picture: gradients, a bright blob, an overexposed (flat white) band and a few
// levels of sensor noise, with padded rows.
Image cameraLike(int width, int height, PixelFormat format, size_t padding) {
  size_t bpp = platform::bytesPerPixel(format);
  size_t stride = static_cast<size_t>(width) * bpp + padding;
  // Padding keeps the value 0xAB, so an encoder that took padding for pixels would produce visible
  // mismatches.
  auto buffer = std::make_shared<Image::Buffer>(stride * static_cast<size_t>(height), 0xAB);
  uint32_t seed = 99;
  auto noise = [&seed] {  // xorshift: no period a match search could exploit
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    // The remainder 0 to 6 is shifted to noise between -3 and 3.
    return static_cast<int>(seed % 7) - 3;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bool overexposed = y < height / 5;
      // The blob adds 120 at the centre and falls off with distance: at 640x480 the divisor is
      // 38400, so about 196 pixels out it is down to 120 / e, roughly 44.
      double blob = 120 * std::exp(-((x - width / 2.0) * (x - width / 2.0) +
                                     (y - height / 2.0) * (y - height / 2.0)) /
                                   (width * height / 8.0));
      uint8_t* p = buffer->data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * bpp;
      for (size_t ch = 0; ch < 3; ++ch) {
        // Noise is drawn only outside the overexposed band, which stays exactly 255. The y term is
        // scaled by the channel number, so the channels differ and a swapped order shows up.
        double v = overexposed ? 255 : 40.0 + 0.2 * x + 0.1 * y * ch + blob + noise();
        // Sums can pass 255: in a 640x480 frame, channel 2 at the centre reaches 40 + 64 + 48 +
        // 120 = 272 before noise. Converting that to a byte without the clamp would be undefined.
        p[ch] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
      // Alpha varies from pixel to pixel and wraps at 256, while the unused byte of BGRX8 gets
      // 0x11, a value that must not come back as alpha.
      if (bpp == 4) p[3] = format == PixelFormat::BGRA8 ? static_cast<uint8_t>(x * 7 + y) : 0x11;
    }
  }
  return *Image::create(width, height, stride, format, buffer);
}

// The colour of pixel (x, y) as R, G, B, A, whatever the layout.
std::array<uint8_t, 4> rgba(const Image& image, int x, int y) {
  const uint8_t* p =
      image.row(y) + static_cast<size_t>(x) * platform::bytesPerPixel(image.format());
  switch (image.format()) {
    case PixelFormat::BGRA8:
      return {p[2], p[1], p[0], p[3]};
    case PixelFormat::BGRX8:
      // The fourth byte is ignored and the pixel counts as opaque, so a BGRX8 source can equal its
      // RGB8 decoding.
      return {p[2], p[1], p[0], 255};
    case PixelFormat::RGB8:
      return {p[0], p[1], p[2], 255};
  }
  return {};
}

struct RoundTripCase {
  PixelFormat format;
  PngEncodeOptions options;
  PixelFormat decodedAs;
};

class PngRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

}  // namespace

TEST_P(PngRoundTripTest, DecodesToTheSamePixels) {
  const auto& c = GetParam();
  // The odd size and 5 padding bytes give strides of 273 bytes for four-byte pixels and 206 for
  // RGB8, so no row is tightly packed.
  Image source = cameraLike(67, 41, c.format, 5);
  auto png = PngEncoder::encode(source, c.options);
  ASSERT_TRUE(png);
  const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ASSERT_GE(png->size(), sizeof signature);
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png->begin()));

  auto decoded = Image::decodePng(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width(), 67);
  EXPECT_EQ(decoded->height(), 41);
  EXPECT_EQ(decoded->format(), c.decodedAs);
  // Differences are counted and checked once, so a broken encoder gives one failure instead of up
  // to 67 * 41 = 2747.
  int mismatches = 0;
  for (int y = 0; y < 41; ++y) {
    for (int x = 0; x < 67; ++x) mismatches += rgba(*decoded, x, y) != rgba(source, x, y);
  }
  EXPECT_EQ(mismatches, 0);
}

// BGRX8 has no alpha to keep and decodes as RGB8; BGRA8 keeps its format. Empty braces take the
// encoder's default options.
INSTANTIATE_TEST_SUITE_P(
    FormatsAndSettings, PngRoundTripTest,
    ::testing::Values(
        RoundTripCase{PixelFormat::BGRX8, {}, PixelFormat::RGB8},
        RoundTripCase{PixelFormat::BGRA8, {}, PixelFormat::BGRA8},
        RoundTripCase{PixelFormat::RGB8, {}, PixelFormat::RGB8},
        RoundTripCase{
            PixelFormat::BGRX8, {6, PngFilter::Adaptive, PngStrategy::Default}, PixelFormat::RGB8},
        RoundTripCase{
            PixelFormat::BGRA8, {0, PngFilter::Paeth, PngStrategy::Rle}, PixelFormat::BGRA8},
        RoundTripCase{
            PixelFormat::RGB8, {9, PngFilter::Average, PngStrategy::Filtered}, PixelFormat::RGB8},
        RoundTripCase{
            PixelFormat::BGRX8, {1, PngFilter::None, PngStrategy::HuffmanOnly}, PixelFormat::RGB8},
        RoundTripCase{
            PixelFormat::BGRX8, {2, PngFilter::Sub, PngStrategy::Default}, PixelFormat::RGB8}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) {
      // Test names may hold only letters, digits and underscores and must be unique, so the case
      // index serves as the name.
      return "Case" + std::to_string(info.index);
    });

TEST(PngEncoderTest, FastDefaultsStayCloseToTheThoroughSettingsOnCameraFrames) {
  Image frame = cameraLike(640, 480, PixelFormat::BGRX8, 0);
  auto fast = PngEncoder::encode(frame);
  auto thorough = PngEncoder::encode(frame, {6, PngFilter::Adaptive, PngStrategy::Default});
  ASSERT_TRUE(fast && thorough);
  // The fast output may be at most a quarter larger than the thorough one.
  EXPECT_LE(static_cast<double>(fast->size()), 1.25 * static_cast<double>(thorough->size()))
      << "thorough " << thorough->size();
  // Three quarters of the buffer is the colour data without the unused byte, 921600 of 1228800
  // bytes, and the PNG must take less than half of that, 460800.
  EXPECT_LT(fast->size(), frame.buffer()->size() * 3 / 4 / 2);  // compresses at all
}

TEST(PngEncoderTest, EmptyImageHasNoEncoding) { EXPECT_FALSE(PngEncoder::encode(Image())); }

// The fast settings encode bands of rows in parallel and join them into one stream; a tall image
// with a height that does not divide evenly checks the joins for every format and filter.
TEST(PngEncoderTest, BandedFastEncodingDecodesToTheSamePixels) {
  // 333 rows leave one over when split into two or four equal bands.
  constexpr int kWidth = 97, kHeight = 333;
  for (PixelFormat format : {PixelFormat::BGRX8, PixelFormat::BGRA8, PixelFormat::RGB8}) {
    for (PngFilter filter : {PngFilter::Up, PngFilter::Sub, PngFilter::None}) {
      Image source = cameraLike(kWidth, kHeight, format, 11);
      auto png = PngEncoder::encode(source, {1, filter, PngStrategy::HuffmanOnly});
      ASSERT_TRUE(png);
      auto decoded = Image::decodePng(*png);
      // The format and filter are printed as numbers to tell which combination of the nested loops
      // failed.
      ASSERT_TRUE(decoded) << static_cast<int>(format) << "/" << static_cast<int>(filter);
      ASSERT_EQ(decoded->width(), kWidth);
      ASSERT_EQ(decoded->height(), kHeight);
      int mismatches = 0;
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) mismatches += rgba(*decoded, x, y) != rgba(source, x, y);
      }
      EXPECT_EQ(mismatches, 0) << static_cast<int>(format) << "/" << static_cast<int>(filter);
    }
  }
}
