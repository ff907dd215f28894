// PNG encoding of a camera-like 640x480 BGRX frame (smooth gradients plus sensor noise):
// libpng with its default settings (zlib level 6, adaptive filtering) against PngEncoder with
// its defaults and a sweep of levels and filters. Counters: "bytes" is the PNG size, "ratio"
// that size over libpng's.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/Image.h"
#include "platform/PngEncoder.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Smooth light falloff and colour gradients, a soft bright blob (a face in front of the
// camera), and noise of a few levels per channel, as a webcam delivers.
const platform::Image& cameraFrame() {
  static const platform::Image frame = [] {
    std::vector<std::uint8_t> px(static_cast<size_t>(kWidth) * kHeight * 4);
    std::uint32_t seed = 12345;
    auto noise = [&seed] {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      return static_cast<int>(seed % 7) - 3;
    };
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        double dx = (x - 320.0) / 140.0, dy = (y - 220.0) / 170.0;
        double blob = std::exp(-(dx * dx + dy * dy));
        double vignette =
            1.0 - 0.35 * ((x - 320.0) * (x - 320.0) + (y - 240.0) * (y - 240.0)) / (400.0 * 400.0);
        double r = (60 + 0.15 * x + 150 * blob) * vignette;
        double g = (70 + 0.10 * y + 110 * blob) * vignette;
        double b = (90 + 0.05 * (x + y) + 80 * blob) * vignette;
        std::uint8_t* p = &px[(static_cast<size_t>(y) * kWidth + x) * 4];
        auto clamp = [](double v) {
          return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        };
        p[0] = clamp(b + noise());
        p[1] = clamp(g + noise());
        p[2] = clamp(r + noise());
        p[3] = 255;
      }
    }
    return *platform::Image::copyPixels(px.data(), kWidth, kHeight, kWidth * 4,
                                        platform::PixelFormat::BGRX8);
  }();
  return frame;
}

void writeToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// libpng as an app would use it by default; it reorders BGR and drops the filler byte itself.
std::vector<std::uint8_t> encodeWithLibpng(const platform::Image& image) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, writeToVector, nullptr);
  png_set_IHDR(png, info, image.width(), image.height(), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (int y = 0; y < image.height(); ++y) {
    png_write_row(png, const_cast<png_bytep>(image.row(y)));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

size_t libpngSize() {
  static const size_t size = encodeWithLibpng(cameraFrame()).size();
  return size;
}

void BM_LibpngDefaults(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = encodeWithLibpng(cameraFrame());
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["ratio"] = 1.0;
}
BENCHMARK(BM_LibpngDefaults)->Unit(benchmark::kMillisecond);

void encodeWith(benchmark::State& state, const platform::PngEncodeOptions& options) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = platform::PngEncoder::encode(cameraFrame(), options);
    bytes = png ? png->size() : 0;
    benchmark::DoNotOptimize(png);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["ratio"] = static_cast<double>(bytes) / static_cast<double>(libpngSize());
}

void BM_PngEncoderDefaults(benchmark::State& state) { encodeWith(state, {}); }
BENCHMARK(BM_PngEncoderDefaults)->Unit(benchmark::kMillisecond);

// Arguments: zlib level, filter (PngFilter), strategy (PngStrategy), as integers.
void BM_PngEncoderSweep(benchmark::State& state) {
  encodeWith(state,
             {static_cast<int>(state.range(0)), static_cast<platform::PngFilter>(state.range(1)),
              static_cast<platform::PngStrategy>(state.range(2))});
}
BENCHMARK(BM_PngEncoderSweep)
    ->ArgsProduct(
        {{1, 2, 6},
         {static_cast<int>(platform::PngFilter::None), static_cast<int>(platform::PngFilter::Sub),
          static_cast<int>(platform::PngFilter::Up), static_cast<int>(platform::PngFilter::Paeth),
          static_cast<int>(platform::PngFilter::Adaptive)},
         {static_cast<int>(platform::PngStrategy::Default),
          static_cast<int>(platform::PngStrategy::Rle),
          static_cast<int>(platform::PngStrategy::HuffmanOnly)}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
