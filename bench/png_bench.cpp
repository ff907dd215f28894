// PNG encoding of a camera-like 640x480 BGRX frame (smooth gradients plus sensor noise):
// libpng with its default settings (zlib level 6, adaptive filtering) against PngEncoder with
// its defaults and a sweep of levels and filters. Counters: "bytes" is the PNG size, "ratio"
// that size over libpng's.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/CameraFrame.h"
#include "platform/Image.h"
#include "platform/PngEncoder.h"

namespace {

using bench::cameraFrame;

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
