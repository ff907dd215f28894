// A camera-like 640 by 480 frame shared by the benchmarks that encode pictures.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/Image.h"

namespace bench {

constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;

// Smooth light falloff and colour gradients, a soft bright blob (a face in front of the
// camera), and noise of a few levels per channel, as a webcam delivers; BGRX as the camera
// capture hands it over.
inline const platform::Image& cameraFrame() {
  static const platform::Image frame = [] {
    std::vector<std::uint8_t> px(static_cast<size_t>(kFrameWidth) * kFrameHeight * 4);
    std::uint32_t seed = 12345;
    auto noise = [&seed] {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      return static_cast<int>(seed % 7) - 3;
    };
    for (int y = 0; y < kFrameHeight; ++y) {
      for (int x = 0; x < kFrameWidth; ++x) {
        double dx = (x - 320.0) / 140.0, dy = (y - 220.0) / 170.0;
        double blob = std::exp(-(dx * dx + dy * dy));
        double vignette =
            1.0 - 0.35 * ((x - 320.0) * (x - 320.0) + (y - 240.0) * (y - 240.0)) / (400.0 * 400.0);
        double r = (60 + 0.15 * x + 150 * blob) * vignette;
        double g = (70 + 0.10 * y + 110 * blob) * vignette;
        double b = (90 + 0.05 * (x + y) + 80 * blob) * vignette;
        std::uint8_t* p = &px[(static_cast<size_t>(y) * kFrameWidth + x) * 4];
        auto clamp = [](double v) {
          return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        };
        p[0] = clamp(b + noise());
        p[1] = clamp(g + noise());
        p[2] = clamp(r + noise());
        p[3] = 255;
      }
    }
    return *platform::Image::copyPixels(px.data(), kFrameWidth, kFrameHeight, kFrameWidth * 4,
                                        platform::PixelFormat::BGRX8);
  }();
  return frame;
}

}  // namespace bench
