// The per-frame cost of turning a 640x480 BGRA camera frame into an image for recognition: the
// copy step alone and the RTC view's whole onLocalVideoArrival (buffer lock, copy, listener),
// beside a plain copy of the same bytes into a fresh buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/rtc/DigitalHumanRtcView.h"
#include "core/rtc/RtcSettings.h"
#include "platform/PixelBuffer.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr size_t kStride = kWidth * 4;

std::vector<uint8_t> makeFrame() {
  std::vector<uint8_t> frame(kStride * kHeight);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 31);
  return frame;
}

void BM_ImageFromFrame(benchmark::State& state) {
  auto frame = makeFrame();
  for (auto _ : state) {
    auto image =
        tavelin::DigitalHumanRtcView::imageFromFrame(frame.data(), kWidth, kHeight, kStride);
    benchmark::DoNotOptimize(image);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame.size());
}
BENCHMARK(BM_ImageFromFrame);

// Keeps the last image, as a recognition listener would.
class KeepingListener : public tavelin::DigitalHumanRtcDelegate {
 public:
  void onRoomEventUpdate(const korvu::RtcRoomEvent&) override {}
  void onCameraRecord(const platform::Image& image) override { last = image; }
  std::optional<platform::Image> last;
};

void BM_OnLocalVideoArrival(benchmark::State& state) {
  auto frame = makeFrame();
  auto pixels = std::make_shared<const platform::Image::Buffer>(frame.begin(), frame.end());
  auto buffer = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, kWidth, kHeight,
                                              kStride, std::move(pixels));
  auto view = tavelin::DigitalHumanRtcView::initWithFrame({0, 0, 360, 640},
                                                          tavelin::RtcSettings::create(), nullptr);
  auto listener = std::make_shared<KeepingListener>();
  view->setDelegate(listener);
  for (auto _ : state) {
    view->onLocalVideoArrival(*buffer);
    benchmark::DoNotOptimize(listener->last);
  }
  if (!listener->last) state.SkipWithError("no image");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame.size());
}
BENCHMARK(BM_OnLocalVideoArrival);

void BM_MemcpyFrame(benchmark::State& state) {
  auto frame = makeFrame();
  for (auto _ : state) {
    auto copy = std::make_unique_for_overwrite<uint8_t[]>(frame.size());
    std::memcpy(copy.get(), frame.data(), frame.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame.size());
}
BENCHMARK(BM_MemcpyFrame);

}  // namespace

BENCHMARK_MAIN();
