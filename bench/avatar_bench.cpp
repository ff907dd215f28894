// The simulator's digital human: CPU for one second of media, split in its two parts. The face:
// 30 frames of 720x1280 while the mouth moves (the drawing thread's CPU). The voice: espeak-ng
// synthesis, resampling and handing out, per second of speech (the whole process's CPU, so the
// synthesis thread counts). Their sum is the avatar's share of a core at 30 fps while speaking.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/AvatarFace.h"
#include "sim/AvatarVoice.h"

namespace {

using dhsim::AvatarFace;
using dhsim::AvatarVoice;
using namespace std::chrono_literals;

constexpr int kWidth = 720, kHeight = 1280, kFps = 30;
constexpr size_t kPerFrame = AvatarVoice::kSampleRate / kFps;
const std::string kAnswer =
    "这是数字人的回答：今天天气很好，适合出去走走。 The weather is fine today, a good day for a "
    "walk.";

// Says the answer and waits (sleeping, so the waiting costs no CPU) until it is synthesised.
void sayAndWait(AvatarVoice& voice) {
  voice.say(kAnswer);
  while (!voice.synthesised()) std::this_thread::sleep_for(1ms);
}

// One iteration is one second of frames; the mouth follows the speech pulled between frames.
void BM_FacePerMediaSecond(benchmark::State& state) {
  AvatarFace face;
  AvatarVoice voice;
  sayAndWait(voice);
  std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 4);
  std::vector<int16_t> audio(kPerFrame);
  std::chrono::nanoseconds t{0};
  for (auto _ : state) {
    for (int f = 0; f < kFps; ++f) {
      if (!voice.speaking()) {
        state.PauseTiming();
        sayAndWait(voice);
        state.ResumeTiming();
      }
      voice.nextAudio(audio.data(), audio.size());
      face.draw(t, kWidth, kHeight, frame.data(), kWidth * 4, voice.level(), voice.subtitle());
      t += std::chrono::nanoseconds(1s) / kFps;
    }
  }
  benchmark::DoNotOptimize(frame.data());
}
BENCHMARK(BM_FacePerMediaSecond)->Unit(benchmark::kMillisecond);

// One iteration synthesises the answer and hands all of it out; the CPU is then divided by the
// seconds of speech it made.
void BM_SpeechPerMediaSecond(benchmark::State& state) {
  AvatarVoice voice;
  std::vector<int16_t> chunk(AvatarVoice::kSampleRate / 50);
  int64_t samples = 0;
  for (auto _ : state) {
    sayAndWait(voice);
    while (voice.speaking()) {
      voice.nextAudio(chunk.data(), chunk.size());
      samples += static_cast<int64_t>(chunk.size());
    }
  }
  const double seconds = double(samples) / AvatarVoice::kSampleRate;
  state.counters["speech_s"] = benchmark::Counter(seconds / double(state.iterations()));
}
BENCHMARK(BM_SpeechPerMediaSecond)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
