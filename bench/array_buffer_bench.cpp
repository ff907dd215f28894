// DHArrayBuffer against plain memcpy of the same bytes: 100 MB in 640-byte batches (20 ms of
// 16 kHz mono 16-bit audio) cut into 3,200-byte chunks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/capture/DHArrayBuffer.h"

namespace {

constexpr size_t kTotal = 100u * 1024 * 1024;
constexpr size_t kBatch = 640;
constexpr int32_t kChunk = 3200;

const std::vector<uint8_t>& source() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> v(kTotal);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
  }();
  return bytes;
}

struct Sink : tavelin::DHArrayBufferDelegate {
  void onArrayBufferAppendFinish(std::vector<uint8_t> chunk) override {
    sum += chunk[0] + chunk[chunk.size() - 1];
    ++chunks;
  }
  uint64_t sum = 0;
  uint64_t chunks = 0;
};

void BM_ArrayBuffer(benchmark::State& state) {
  const auto& src = source();
  for (auto _ : state) {
    auto sink = std::make_shared<Sink>();
    tavelin::DHArrayBuffer buffer(kChunk);
    buffer.setDelegate(sink);
    for (size_t at = 0; at < src.size(); at += kBatch) {
      buffer.append(std::span<const uint8_t>(src.data() + at, kBatch));
    }
    benchmark::DoNotOptimize(sink->sum);
    state.counters["chunks"] = static_cast<double>(sink->chunks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_ArrayBuffer)->Unit(benchmark::kMillisecond);

// The same bytes copied once, batch by batch, into a buffer of their full size.
void BM_MemcpyBatches(benchmark::State& state) {
  const auto& src = source();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    for (size_t at = 0; at < src.size(); at += kBatch) {
      std::memcpy(dst.data() + at, src.data() + at, kBatch);
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyBatches)->Unit(benchmark::kMillisecond);

// The same bytes copied in one call.
void BM_MemcpyWhole(benchmark::State& state) {
  const auto& src = source();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyWhole)->Unit(benchmark::kMillisecond);

// The same bytes copied batch by batch into one chunk-sized buffer that stays in cache: the
// least a copy of them can cost.
void BM_MemcpyIntoChunk(benchmark::State& state) {
  const auto& src = source();
  std::vector<uint8_t> dst(kChunk);
  for (auto _ : state) {
    size_t into = 0;
    for (size_t at = 0; at < src.size(); at += kBatch) {
      std::memcpy(dst.data() + into, src.data() + at, kBatch);
      into = (into + kBatch) % kChunk;
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyIntoChunk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
