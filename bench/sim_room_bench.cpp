// The simulator's room sending the digital human's feed: the process's CPU per second of media
// for the 720x1280 30 fps face while it speaks, drawn, encoded (VP8, Opus) and sent over loopback
// to one subscriber. The subscriber only receives packets (no decoding), so nearly all of the
// figure is the room's: drawing, speech, encoding, SRTP and ICE on both ends.
#include <benchmark/benchmark.h>

#include <ctime>

#include "sim/RoomServer.h"
#include "testsupport/SimMediaClient.h"

namespace {

using namespace std::chrono_literals;

// Sums the CPU time of every thread in the process, so the difference of two readings includes the
// room's own threads and can exceed the wall time between them. With tv_sec 2 and tv_nsec
// 500000000 it returns 2.5.
double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_RoomFeedCpuPerMediaSecond(benchmark::State& state) {
  dhsim::RoomServerOptions options;
  options.media = true;
  options.digitalHumanPresent = true;
  dhsim::RoomServer room(options);
  if (!room.start()) return state.SkipWithError("room did not start");
  room.addRoom("bench", 4242);
  auto loop = platform::RunLoop::create();
  simtest::JanusTestClient janus(loop);
  std::unique_ptr<simtest::TestPeer> peer;
  // Captures peer by reference because the handler is installed before the peer exists. The null
  // check covers that early stretch and also the teardown, after peer.reset().
  janus.onMessage = [&](const simtest::json& m) {
    if (m.value("janus", "") != "trickle" || !peer) return;
    const auto& c = m["candidate"];
    peer->addCandidate(c.value("sdpMLineIndex", 0u),
                       c.value("completed", false) ? "" : c.value("candidate", ""));
  };
  if (!janus.connect(room.port())) return state.SkipWithError("no room connection");
  // The Janus calls build on each other: create yields the session id, attach needs it and yields
  // the handle id, and every later message carries both.
  auto session = (*janus.request({{"janus", "create"}}))["data"]["id"].get<uint64_t>();
  auto handle = (*janus.request({{"janus", "attach"},
                                 {"session_id", session},
                                 {"plugin", "janus.plugin.videoroom"}}))["data"]["id"]
                    .get<uint64_t>();
  // Waits for the "event" message, since that is where the offer (jsep) is looked for. Feed 4242
  // in room "bench" must match the addRoom() call above.
  auto attached = janus.request({{"janus", "message"},
                                 {"session_id", session},
                                 {"handle_id", handle},
                                 {"body",
                                  {{"request", "join"},
                                   {"ptype", "subscriber"},
                                   {"room", "bench"},
                                   {"streams", {{{"feed", 4242}}}}}}},
                                "event");
  if (!attached || !attached->contains("jsep")) return state.SkipWithError("no offer");
  peer = std::make_unique<simtest::TestPeer>(simtest::TestPeer::Role::ReceiveUndecoded, loop);
  // Set before answer(), so that candidates reported from then on are relayed to the room.
  peer->onLocalCandidate = [&](unsigned mline, const std::string& candidate) {
    janus.send({{"janus", "trickle"},
                {"session_id", session},
                {"handle_id", handle},
                {"candidate", {{"sdpMLineIndex", mline}, {"candidate", candidate}}}});
  };
  auto answer = peer->answer((*attached)["jsep"]["sdp"]);
  if (!answer) return state.SkipWithError("offer not taken");
  janus.request({{"janus", "message"},
                 {"session_id", session},
                 {"handle_id", handle},
                 {"body", {{"request", "start"}}},
                 {"jsep", {{"type", "answer"}, {"sdp", *answer}}}},
                "event");
  // Waiting for the first video frame keeps connection setup out of the measured seconds.
  if (!loop->runUntil([&] { return peer->videoFrames > 0; }, 30s)) {
    return state.SkipWithError("no media");
  }
  const std::string speech =
      "这是数字人的回答：今天天气很好，适合出去走走。 The weather is fine today, a good day for "
      "a walk, and the digital human keeps talking about it for a while longer.";
  room.say(speech);
  loop->runFor(1s);  // the first synthesis is not part of the steady state
  double cpu = 0, wall = 0;
  uint64_t frames = 0;
  // Each pass speaks the text again, so that the face has speech to work on during the measured
  // second. CPU, wall time and frames are all taken as differences, which leaves out what came
  // before.
  for (auto _ : state) {
    room.say(speech);
    uint64_t f0 = room.feedFramesSent();
    double c0 = processCpuSeconds();
    auto w0 = std::chrono::steady_clock::now();
    loop->runFor(1s);
    cpu += processCpuSeconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    frames += room.feedFramesSent() - f0;
    // The iteration time is CPU time, not elapsed time, so the benchmark's time column shows CPU
    // milliseconds per pass of about one second.
    state.SetIterationTime(processCpuSeconds() - c0);
  }
  // Dividing the totals weights each pass by its real length. For example, 1.5 CPU seconds over
  // 5.0 wall seconds gives 0.3, and 150 frames over the same time gives 30 fps.
  state.counters["cpu_per_media_second"] = cpu / wall;
  state.counters["fps_sent"] = static_cast<double>(frames) / wall;
  // The peer goes first because its candidate callback sends through janus, which must still
  // exist.
  peer.reset();
  janus.close();
  room.stop();
}
// UseManualTime makes the library take the value given to SetIterationTime. The count is fixed
// because each pass runs the loop for a whole second.
BENCHMARK(BM_RoomFeedCpuPerMediaSecond)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
