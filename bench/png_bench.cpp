// PNG encoding of a camera-like 640x480 BGRX frame (smooth gradients plus sensor noise):
// libpng with its default settings (zlib level 6, adaptive filtering) against PngEncoder with
// its defaults and a sweep of levels and filters. Counters: "bytes" is the PNG size, "ratio"
// that size over libpng's.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/CameraFrame.h"
#include "bench/LibpngReference.h"
#include "platform/Image.h"
#include "platform/PngEncoder.h"

namespace {

using bench::cameraFrame;
using bench::encodeWithLibpng;
using bench::libpngSize;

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
