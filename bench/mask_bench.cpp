// Masking a large log line against one JSON parse of the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "core/util/DHCredentialMask.h"
#include "core/util/DHLogger.h"

namespace {

// Times credential masking on a message with a large image and on a small connect message, with a
// bare copy and a JSON parse of the large one as yardsticks. A last case sends the large message
// through the whole logger. The image is pseudo-random with a fixed seed, so all large cases work
// on identical text.
std::string recognitionMessage(size_t imageBytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(7);
  std::string image(imageBytes, 'A');
  for (auto& c : image) c = kAlphabet[rng() % 64];
  // The credentials come after the image, so a scan from the front crosses all of the image before
  // it meets them.
  return R"({"action":"FACE_RECOGNITION","requestId":"1b4e28ba-2fa1-11d2-883f-0016d3cca427",)"
         R"("body":{"format":"jpeg","image":")" +
         image + R"(","appKey":"K","token":"T"}})";
}

// The body is a JSON string, so its keys and values are surrounded by escaped quotes, a form that
// the recognition message does not contain.
std::string connectMessage() {
  return R"({"action":"CONNECT","body":"{\"appId\":\"a\",\"appKey\":\"k\",\"token\":\"t\",)"
         R"(\"projectId\":\"p\",\"parameters\":{\"ttsSpeed\":1,\"videoWidth\":720}}"})";
}

void BM_Mask2MB(benchmark::State& state) {
  const std::string msg = recognitionMessage(2 * 1024 * 1024);
  for (auto _ : state) {
    // A fresh copy each time means that the mask meets the original text in every iteration. The
    // copy is timed too; BM_Copy2MB gives its share.
    std::string copy = msg;
    benchmark::DoNotOptimize(tavelin::DHCredentialMask::apply(copy));
  }
  state.SetBytesProcessed(state.iterations() * msg.size());
}

void BM_Copy2MB(benchmark::State& state) {
  const std::string msg = recognitionMessage(2 * 1024 * 1024);
  for (auto _ : state) {
    std::string copy = msg;
    // Exposing the data pointer stops the compiler from dropping the otherwise unused copy.
    benchmark::DoNotOptimize(copy.data());
  }
}

void BM_JsonParse2MB(benchmark::State& state) {
  const std::string msg = recognitionMessage(2 * 1024 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(msg));
  state.SetBytesProcessed(state.iterations() * msg.size());
}

void BM_MaskConnect(benchmark::State& state) {
  const std::string msg = connectMessage();
  for (auto _ : state) {
    std::string copy = msg;
    benchmark::DoNotOptimize(tavelin::DHCredentialMask::apply(copy));
  }
}

void BM_LogLine2MB(benchmark::State& state) {
  // Formatting, masking and handing the line to a sink, as a recognition log line costs.
  const std::string msg = recognitionMessage(2 * 1024 * 1024);
  size_t total = 0;
  tavelin::DHLogger::setConsoleSink([&](std::string_view line) { total += line.size(); });
  for (auto _ : state) tavelin::DHLogger::log("CLOUD-sendMessage:%@", msg);
  // The sink captures total by reference, so it is removed before the function returns.
  tavelin::DHLogger::setConsoleSink(nullptr);
  benchmark::DoNotOptimize(total);
}

}  // namespace

BENCHMARK(BM_Mask2MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Copy2MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonParse2MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaskConnect);
BENCHMARK(BM_LogLine2MB)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
