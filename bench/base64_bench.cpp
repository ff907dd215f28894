// Base64 of a recognition-sized image (about 1.5 MB of PNG bytes), one line and in 64-character
// lines.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/util/DHBase64.h"

namespace {

// Times encoding, decoding and 64-character line encoding on one pseudo-random buffer. The
// generator has a fixed seed, so every run sees the same bytes. Each benchmark prepares its input
// before the timed loop.
std::vector<uint8_t> payload(size_t n) {
  std::vector<uint8_t> b(n);
  std::mt19937 gen(1);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

void BM_DHBase64Encode(benchmark::State& state) {
  const auto in = payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tavelin::DHBase64::encode(in));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Throughput counts the decoded size, not the text length, so it compares directly with the
// encoder's: 1500000 bytes become 2000000 characters, yet 1500000 are reported per iteration.
void BM_DHBase64Decode(benchmark::State& state) {
  const auto text = tavelin::DHBase64::encode(payload(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(tavelin::DHBase64::decode(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_DHBase64EncodeLines64(benchmark::State& state) {
  const auto in = payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tavelin::DHBase64::encodeLines64(in));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// 1500000 is a multiple of 3, so the encoded text needs no padding.
BENCHMARK(BM_DHBase64Encode)->Arg(1500000);
BENCHMARK(BM_DHBase64Decode)->Arg(1500000);
BENCHMARK(BM_DHBase64EncodeLines64)->Arg(1500000);

}  // namespace

BENCHMARK_MAIN();
