// Cost of classifying incoming messages (one parse each) and of the nesting guard.
#include <benchmark/benchmark.h>

#include <string>

#include "core/signalling/DHEnvelope.h"
#include "core/util/DHJsonUtil.h"

namespace {

using tavelin::DHEnvelope;
using tavelin::DHJsonUtil;
using tavelin::Json;

// Times message classification on a tiny heartbeat, a typical connect reply and a large array
// body, then compares the guarded parser with a plain parse of that same large text. Each input is
// built before its timed loop. The gap between the two parse results shows what the guarded path
// adds.
std::string heartbeat() {
  return R"({"action":"HEART_BEAT","requestId":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})";
}

std::string connectReply() {
  Json body{{"sessionId", "s-1"}, {"rtcServerUrl", "wss://rtc.example/janus"},
            {"appId", "app"},     {"roomName", "room-42"},
            {"clientId", "1001"}, {"clientToken", "secret"},
            {"feedId", "2002"},   {"rtcExternalInfo", {{"udpDomain", "media.local"}}}};
  // The body is dumped to a string first, so it travels as escaped JSON inside JSON, and one parse
  // of the message yields it as text, not as an object.
  return Json{{"action", "CONNECT"}, {"code", 0}, {"body", body.dump()}}.dump();
}

// A large message: an envelope whose body is an array of many small objects (about 2 MB).
std::string large() {
  Json items = Json::array();
  for (int i = 0; i < 20000; ++i) {
    items.push_back(
        {{"id", i}, {"text", "回答文本 answer text " + std::to_string(i)}, {"score", 0.5}});
  }
  // Here the body stays a real array, so a single parse has to build all 20000 objects.
  return Json{{"action", "TEXT_QUERY"}, {"requestId", "r"}, {"body", items}}.dump();
}

void BM_Classify(benchmark::State& state, std::string text) {
  for (auto _ : state) benchmark::DoNotOptimize(DHEnvelope::classify(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_GuardedParse(benchmark::State& state) {
  std::string text = large();
  for (auto _ : state) benchmark::DoNotOptimize(DHJsonUtil::formatStringToDictionary(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PlainParse(benchmark::State& state) {
  std::string text = large();
  // With exceptions turned off, malformed text would give a discarded value instead of a throw.
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text, nullptr, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_Classify, heartbeat, heartbeat());
BENCHMARK_CAPTURE(BM_Classify, connect, connectReply());
BENCHMARK_CAPTURE(BM_Classify, large, large())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuardedParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
