// PNG encoding of images. Fast by default, since camera frames (640 by 480) are encoded on the
// main thread: deflate at a low level with one fixed row filter costs a small fraction of the
// usual zlib-6, per-row-adaptive settings for output only slightly larger.
//
// BGRA8 images become 8-bit RGBA PNGs; BGRX8 and RGB8 images 8-bit RGB PNGs.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Image.h"

namespace platform {

enum class PngFilter {
  None,
  Sub,
  Up,
  Average,
  Paeth,
  Adaptive,  // chosen per row among all five
};

struct PngEncodeOptions {
  int compressionLevel = 2;  // zlib level, 0 (store) to 9
  PngFilter filter = PngFilter::Sub;
};

class PngEncoder {
 public:
  // The PNG file bytes; absent for an empty image or when encoding fails.
  static std::optional<std::vector<std::uint8_t>> encode(const Image& image,
                                                         const PngEncodeOptions& options = {});
};

}  // namespace platform
