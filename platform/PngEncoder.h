// PNG encoding of images. Fast by default, since camera frames (640 by 480) are encoded on the
// main thread: one fixed row filter ("up") and deflate without match search cost well under a
// tenth of the usual settings (zlib level 6, filter chosen per row) for output a few percent
// larger on camera pictures (bench/png_bench.cpp). Flat, synthetic pictures compress less well
// this way (never below an eighth of their raw size); pass other options for them.
//
// With entropy coding only and a None, Sub or Up filter (the defaults), the rows are split into
// up to four bands (no more than the CPUs the process may use) that are filtered and coded in
// parallel, then joined into one stream: a 640 by 480 frame takes about a third of
// the single-threaded time.
//
// BGRA8 images become 8-bit RGBA PNGs; BGRX8 and RGB8 images 8-bit RGB PNGs.
// Stateless; any thread (the bands run on the process's thread pool, platform/CpuCount.h).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Export.h"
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

// How deflate looks for repeats. Filtered camera pictures are mostly small residuals, which
// entropy coding alone packs nearly as well as a full match search, at a fraction of the cost.
enum class PngStrategy {
  Default,      // full match search (zlib's default strategy)
  Filtered,     // zlib's strategy for filtered image data
  Rle,          // repeats of the previous byte only
  HuffmanOnly,  // entropy coding only, no match search
};

struct DHKIT_EXPORT PngEncodeOptions {
  int compressionLevel = 1;  // zlib level, 0 (store) to 9
  PngFilter filter = PngFilter::Up;
  PngStrategy strategy = PngStrategy::HuffmanOnly;
};

class DHKIT_EXPORT PngEncoder {
 public:
  // The PNG file bytes; absent for an empty image or when encoding fails.
  static std::optional<std::vector<std::uint8_t>> encode(const Image& image,
                                                         const PngEncodeOptions& options = {});
};

}  // namespace platform
