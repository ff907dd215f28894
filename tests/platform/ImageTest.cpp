/*
 * Checks how images wrap, copy and decode pixel memory. Creating an image shares the caller's
 * buffer once its geometry has been checked, while copying takes the pixels out of memory that may
 * be reused. The PNG test encodes a small image, writes it to a temporary file and loads it back,
 * then feeds the decoder damaged data, which must give no image.
 */
#include "platform/Image.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/PngEncoder.h"

using platform::Image;
using platform::PixelFormat;

// The last row needs no padding, so the smallest buffer is stride * (height - 1) + width * bytes
// per pixel. For 4x2 BGRA with stride 20 that is 20 + 16 = 36 bytes; with stride 16 it is 32, so
// 31 is refused.
TEST(ImageTest, CreateChecksGeometryAgainstTheBuffer) {
  struct Case {
    const char* what;
    int width, height;
    size_t stride;
    PixelFormat format;
    size_t bufferSize;
    bool ok;
  };
  const Case cases[] = {
      {"tight BGRA", 4, 2, 16, PixelFormat::BGRA8, 32, true},
      {"padded rows, short last row", 4, 2, 20, PixelFormat::BGRA8, 36, true},
      {"RGB", 3, 3, 9, PixelFormat::RGB8, 27, true},
      {"buffer one byte short", 4, 2, 16, PixelFormat::BGRX8, 31, false},
      {"stride below a row", 4, 2, 15, PixelFormat::BGRA8, 64, false},
      {"zero width", 0, 2, 16, PixelFormat::BGRA8, 32, false},
      {"negative height", 4, -1, 16, PixelFormat::BGRA8, 32, false},
      {"too wide", Image::kMaxDimension + 1, 1, (Image::kMaxDimension + 1) * 3u, PixelFormat::RGB8,
       (Image::kMaxDimension + 1) * 3u, false},
  };
  for (const auto& c : cases) {
    auto buffer = std::make_shared<Image::Buffer>(c.bufferSize);
    auto image = Image::create(c.width, c.height, c.stride, c.format, buffer);
    EXPECT_EQ(image.has_value(), c.ok) << c.what;
    if (image) {
      EXPECT_EQ(image->buffer(), buffer) << c.what;  // wrapped, not copied
    }
  }
  EXPECT_FALSE(Image::create(1, 1, 4, PixelFormat::BGRA8, nullptr));
  EXPECT_TRUE(Image().isEmpty());
}

TEST(ImageTest, CopyKeepsStrideAndOutlivesTheSource) {
  std::vector<uint8_t> frame(3 * 12, 0xEE);  // 2 pixels BGRX per row, 4 padding bytes
  for (int i = 0; i < 3 * 12; ++i) frame[i] = static_cast<uint8_t>(i);
  auto image = Image::copyPixels(frame.data(), 2, 3, 12, PixelFormat::BGRX8);
  // Overwriting the source makes an image that still pointed into it read zeros in the checks
  // below.
  frame.assign(frame.size(), 0);  // the frame is recycled
  ASSERT_TRUE(image);
  EXPECT_EQ(image->stride(), 12u);
  // Each source byte holds its own offset, so row 2 starts with 2 * 12 = 24 and byte 7 of row 1,
  // the last pixel byte, is 12 + 7 = 19.
  EXPECT_EQ(image->row(2)[0], 24);
  EXPECT_EQ(image->row(1)[7], 19);
  EXPECT_EQ(image->row(1)[8], 0);  // padding is not copied
  Image copy = *image;
  EXPECT_EQ(copy.buffer(), image->buffer());
  EXPECT_EQ(copy.description(), "<Image 2x3 BGRX8>");
}

TEST(ImageTest, LoadPngFromFileAndRejectBadData) {
  std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
  auto image = Image::create(2, 2, 6, PixelFormat::RGB8,
                             std::make_shared<Image::Buffer>(rgb.begin(), rgb.end()));
  auto png = platform::PngEncoder::encode(*image);
  ASSERT_TRUE(png);
  // The process id keeps test processes that run at the same time from sharing a file.
  std::string path = ::testing::TempDir() + "image_test_" + std::to_string(::getpid()) + ".png";
  {
    // The inner scope closes the stream, which flushes the data before the file is loaded.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()),
              static_cast<std::streamsize>(png->size()));
  }
  auto loaded = Image::loadPng(path);
  std::remove(path.c_str());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->format(), PixelFormat::RGB8);
  // Reading 12 bytes from row 0 covers both rows, so this also relies on the decoded rows being
  // tightly packed at 6 bytes each.
  EXPECT_EQ(std::vector<uint8_t>(loaded->row(0), loaded->row(0) + 12), rgb);

  EXPECT_FALSE(Image::loadPng(path));  // gone
  std::vector<uint8_t> garbage = {1, 2, 3, 4, 5};
  EXPECT_FALSE(Image::decodePng(garbage));
  std::vector<uint8_t> truncated(png->begin(), png->begin() + static_cast<long>(png->size() / 2));
  EXPECT_FALSE(Image::decodePng(truncated));
  std::vector<uint8_t> corrupt = *png;
  corrupt[corrupt.size() / 2] ^= 0xFF;  // a CRC or deflate error
  EXPECT_FALSE(Image::decodePng(corrupt));
}
