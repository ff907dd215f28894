// The signalling client's incoming side through the fake socket: any sequence of text and
// binary frames (free text, or envelopes built around fuzzed values: heartbeat replies, CONNECT
// replies, error envelopes), closes, failures, reopenings and time passing, with a fuzzed
// configuration (heartbeat, reconnection limit and delay).
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/signalling/ClientConfig.h"
#include "core/signalling/DigitalHumanClient.h"
#include "core/util/DHJsonUtil.h"
#include "core/util/DHLogger.h"
#include "platform/RunLoop.h"
#include "testsupport/FakeWebSocket.h"

using tavelin::Json;

namespace {

class Listener : public tavelin::DigitalHumanClientDelegate {
 public:
  // Building the description runs the text rendering over whatever fuzzed values the event
  // carries.
  void onDigitalHumanClientEvent(int32_t, const tavelin::DHEventObject& obj) override {
    (void)obj.description();
  }
  void onMessage(const tavelin::DHMessage&) override { ++messages; }
  size_t messages = 0;
};

// Builds the text of one envelope. The socket serves only the heartbeat case, which reads back
// what the client has sent; it may be null.
std::string envelope(FuzzedDataProvider& in, const std::shared_ptr<testsupport::FakeWebSocket>& s) {
  Json e = Json::object();
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: {  // a heartbeat reply, echoing the last ping when asked to
      e["action"] = "HEART_BEAT";
      std::string id = in.ConsumeRandomLengthString(8);
      if (in.ConsumeBool() && s) {
        // The loop has no early exit, so the latest heartbeat sent wins. If none was sent, the
        // fuzzed identifier stays.
        for (const auto& text : s->sentTexts()) {
          auto sent = tavelin::DHJsonUtil::formatStringToDictionary(text);
          if (sent && sent->value("action", "") == "HEART_BEAT") id = sent->value("requestId", "");
        }
      }
      e["requestId"] = id;
      break;
    }
    case 1:
      e["action"] = "CONNECT";
      e["body"] = in.ConsumeRandomLengthString(64);
      break;
    case 2:
      e["action"] = in.ConsumeRandomLengthString(12);
      // The code is either a number from the whole 64-bit range or a short text, so both JSON
      // types reach the classification.
      e["code"] = in.ConsumeBool() ? Json(in.ConsumeIntegral<int64_t>())
                                   : Json(in.ConsumeRandomLengthString(8));
      e["message"] = in.ConsumeRandomLengthString(16);
      break;
    default:
      e[in.ConsumeRandomLengthString(8)] = in.ConsumeRandomLengthString(16);
      break;
  }
  // Fuzzed strings need not be UTF-8, and a plain dump() throws on such text; the replace handler
  // writes U+FFFD instead.
  return e.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer calls this once before the first input; the empty sink discards console log lines
  // during the runs.
  tavelin::DHLogger::setConsoleSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // On the virtual clock time passes through advance(), so heartbeat and reconnection delays of
  // seconds cost no real waiting.
  auto loop = platform::RunLoop::create(platform::RunLoop::ClockKind::Virtual);
  platform::RunLoop::setMain(loop);
  {
    // Declared first in the block, the factory is destroyed after the client, and the whole block
    // ends before the main loop is cleared.
    testsupport::FakeWebSocketFactory sockets;
    auto client = tavelin::DigitalHumanClient::create();
    auto listener = std::make_shared<Listener>();
    client->delegate = listener;
    auto config = std::make_shared<tavelin::ClientConfig>();
    config->url = "ws://service.test/cloud/digital-human-demonstration";
    config->heartbeatEnabled = in.ConsumeBool();
    config->heartbeatIntervalSeconds = in.ConsumeIntegralInRange(1, 5);
    config->reconnectEnabled = in.ConsumeBool();
    // Covers a negative limit, zero and small positive ones that a run of 64 steps can use up.
    config->maxReconnectTimes = in.ConsumeIntegralInRange(-1, 6);
    config->reconnectSleepSeconds = in.ConsumeIntegralInRange(0, 3);
    client->initWebSocket(R"({"action":"CONNECT","body":"{}"})", config);
    loop->runUntilIdle();

    // Stops when the input is used up: an exhausted provider returns the lower bound of each
    // range, so further steps would only raise "opened" again.
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
      // Looked up anew in each step, since a reconnection may have replaced the socket.
      auto s = sockets.last();
      switch (in.ConsumeIntegralInRange(0, 8)) {
        case 0:
          if (s) s->raiseOpened();
          break;
        case 1:
          if (s) s->raiseText(in.ConsumeRandomLengthString(256));
          break;
        case 2:
          if (s) s->raiseText(envelope(in, s));
          break;
        case 3:
          if (s) s->raiseBinary(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 64)));
          break;
        case 4:
          if (s)
            s->raiseClosed(in.ConsumeIntegral<int64_t>(), in.ConsumeRandomLengthString(16),
                           in.ConsumeBool());
          break;
        case 5:
          if (s) s->raiseFailed({platform::WebSocketError::kConnectionLost, "lost"});
          break;
        case 6:
          // One jump can reach 12 seconds: two full intervals at 5 seconds, twelve at 1 second,
          // and more than the longest reconnection delay of 3 seconds.
          loop->advance(std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 12000)));
          break;
        case 7:
          client->sendMessage(in.ConsumeRandomLengthString(32));
          break;
        default:
          client->sendMessageWithBinary(in.ConsumeBytes<uint8_t>(16));
          break;
      }
      loop->runUntilIdle();
      (void)client->getWsStatus();
    }
    client->destroy();
    // Work still queued after destroy() runs here, while the client, listener and socket factory
    // exist.
    loop->runUntilIdle();
  }
  platform::RunLoop::setMain(nullptr);
  return 0;
}
