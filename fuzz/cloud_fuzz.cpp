// The cloud view end to end, with the fake signalling socket and the fake RTC room: any
// sequence of service messages (free text, or envelopes built around fuzzed values), widget
// messages (handed over directly or posted by the page), room events, socket events, host-app
// calls and time passing, from attachment to removal.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "cloud/OmbrelView.h"
#include "core/rtc/DigitalHumanRtcView.h"
#include "core/session/DigitalHumanView.h"
#include "core/util/DHLogger.h"
#include "core/widget/DHWidgetWebView.h"
#include "platform/AppInfo.h"
#include "platform/Image.h"
#include "platform/ImageView.h"
#include "platform/RunLoop.h"
#include "platform/Window.h"
#include "platform/headless/HeadlessAppInfo.h"
#include "platform/headless/HeadlessWebView.h"
#include "testsupport/FakeKorvuRoom.h"
#include "testsupport/FakeWebSocket.h"
#include "testsupport/MediaGrant.h"

using tavelin::Json;

namespace {

class Host : public ombrel::OmbrelDelegate {
 public:
  void onOmbrelEventUpdate(int32_t, const tavelin::DHEventObject& obj) override {
    (void)obj.description();
  }
  void onMessage(const std::string&) override {}
  // Serializing the content walks the whole value. The replace handler is needed because a command
  // may carry fuzzed text that is not UTF-8.
  void onCommand(const Json& content) override {
    (void)content.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
};

// Used both for messages from the service and for the action names the host app sends.
constexpr const char* kActions[] = {"CONNECT",     "DOWN_CLIENT", "QUEUE_WAITING", "TEXT_QUERY",
                                    "TEXT_RENDER", "HEART_BEAT",  "COMMAND",       "ERROR"};
constexpr const char* kWidgetTypes[] = {"message",
                                        "link",
                                        "mute",
                                        "digitalHumanMute",
                                        "pause",
                                        "subscribeStreaming",
                                        "publishAudioStreaming",
                                        "publishVideoStreaming",
                                        "exit",
                                        "error",
                                        "unload",
                                        "onload",
                                        "faceRecognition",
                                        "cameraRecognition",
                                        "onCommand",
                                        "resetAudioDevice",
                                        "reboot",
                                        "other"};

// The body of the service's CONNECT reply: room parameters as JSON text.
const std::string kRoom =
    R"({"sessionId":"s1","rtcServerUrl":"ws://127.0.0.1:9/janus","appId":"rtc",)"
    R"("roomName":"room-1","clientId":"1001","clientToken":"ct","feedId":"2002",)"
    R"("rtcExternalInfo":{"udpDomain":"127.0.0.1"}})";

// The array is taken by reference so that its length N is deduced: entries can be added to a list
// without changing a count. The range is inclusive, hence N - 1.
template <size_t N>
const char* pick(FuzzedDataProvider& in, const char* const (&list)[N]) {
  return list[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// A value: fuzzed text, JSON parsed from fuzzed text, a number, a boolean or null.
Json value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return in.ConsumeRandomLengthString(48);
    case 1: {
      Json j = Json::parse(in.ConsumeRandomLengthString(96), nullptr, false);
      // A failed parse yields a discarded value, which would be written as text that is not JSON
      // if it were put into a message. It becomes null instead.
      return j.is_discarded() ? Json() : j;
    }
    case 2:
      return in.ConsumeIntegral<int32_t>();
    case 3:
      return in.ConsumeBool();
    default:
      return nullptr;
  }
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Builds one envelope whose action is always a listed one, while the identifier, code and body may
// each be absent. Fuzzed bytes thus go into the handling of an action rather than into guessing
// its name.
std::string serviceMessage(FuzzedDataProvider& in) {
  Json e = Json::object();
  const std::string action = pick(in, kActions);
  e["action"] = action;
  if (in.ConsumeBool()) e["requestId"] = in.ConsumeRandomLengthString(12);
  if (in.ConsumeBool()) e["code"] = in.ConsumeIntegralInRange(-1, 2);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      // A CONNECT reply gets complete room parameters here, because fuzzed text would hardly ever
      // form them and the steps behind a usable reply would stay unreached. Other actions get free
      // text.
      e["body"] = action == "CONNECT" ? kRoom : in.ConsumeRandomLengthString(64);
      break;
    case 1:  // a body that is JSON text of an object
      // The inner object is dumped first, so the body is a JSON string and not a nested object,
      // for example {"command":{"type":"x"},"content":null} as text.
      e["body"] = dump(Json{{"command", Json{{"type", in.ConsumeBool() ? "faceRecognition" : "x"}}},
                            {"content", value(in)}});
      break;
    case 2:
      // The body may be any JSON type here, so code that expects a string also meets numbers,
      // booleans, null, arrays and objects.
      e["body"] = value(in);
      break;
    default:
      break;
  }
  return dump(e);
}

std::string widgetMessage(FuzzedDataProvider& in) {
  Json m = Json::object();
  m["type"] = pick(in, kWidgetTypes);
  if (in.ConsumeBool()) {
    // For these two types the content is JSON text of an object, so it is encoded twice: once here
    // and once with the whole message. The other types get an arbitrary value as content.
    if (m["type"] == "subscribeStreaming" || m["type"] == "reboot") {
      m["content"] = dump(Json{{"state", in.ConsumeBool()},
                               {"message", value(in)},
                               {"appId", value(in)},
                               {"appKey", value(in)}});
    } else {
      m["content"] = value(in);
    }
  }
  return dump(m);
}

// Raises one event on the fake room. The narrow number ranges make each value come up often: the
// first one holds only 32 values, 99 to 130, against the full range used for the error case.
void roomEvent(FuzzedDataProvider& in, testsupport::FakeKorvuRoom& room) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      room.raiseRoomEvent(in.ConsumeIntegralInRange(99, 130), in.ConsumeIntegralInRange(0, 3000),
                          in.ConsumeRandomLengthString(8));
      break;
    case 1:
      room.raiseConnectState(in.ConsumeIntegralInRange(0, 3), in.ConsumeIntegralInRange(148, 156));
      break;
    case 2:
      room.raisePeerConnectState(in.ConsumeIntegralInRange(-1, 8));
      break;
    case 3:
      room.raiseError(in.ConsumeIntegral<int32_t>());
      break;
    case 4:
      room.raiseVideoSize(in.ConsumeIntegralInRange(0, 2000), in.ConsumeIntegralInRange(0, 2000));
      break;
    case 5:
      room.raiseTextMessage(in.ConsumeRandomLengthString(64));
      break;
    case 6:
      room.raiseAudioRecord(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 64)));
      break;
    default:
      room.raiseStreamInfo(korvu::RtcStreamInfo{});
      break;
  }
}

void hostCall(FuzzedDataProvider& in, ombrel::OmbrelView& view) {
  // Read before the switch, so each call uses up these bytes, even one such as pause() that takes
  // no text.
  const std::string text = in.ConsumeRandomLengthString(32);
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0:
      view.textQuery(text);
      break;
    case 1:
      view.textRender(text);
      break;
    case 2:
      view.sendMessage(std::string(pick(in, kActions)), text);
      break;
    case 3:
      view.sendCommand(text, value(in));
      break;
    case 4:
      view.mute(in.ConsumeBool());
      break;
    case 5:
      view.subscribeStreaming(in.ConsumeBool(), value(in));
      break;
    case 6:
      view.pause();
      break;
    case 7:
      view.resume();
      break;
    case 8:
      view.textQuery(std::nullopt, text, value(in));
      break;
    default:
      view.publishAudioStreaming(in.ConsumeBool());
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavelin::DHLogger::setConsoleSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The status belongs to the class and not to a view, so it would carry over from one input to
  // the next. It is reset before and after each run.
  tavelin::DigitalHumanRtcView::resetStatus();
  auto loop = platform::RunLoop::create(platform::RunLoop::ClockKind::Virtual);
  platform::RunLoop::setMain(loop);
  // Both fakes are installed before the view exists, so that whatever it creates during the
  // session finds them in place. They are removed after the block below has released the view.
  auto rooms = testsupport::FakeKorvuRoomFactory::install();
  auto app = testsupport::installAppWithMediaGranted();
  {
    // Declared before the window and the view, the socket factory outlives both of them.
    testsupport::FakeWebSocketFactory sockets;
    auto settings = ombrel::OmbrelSettings::create();
    // Nothing listens there: the page load fails and is retried; the input drives the page.
    settings->widgetUrl = "http://127.0.0.1:9/cloud/mobile/widget";
    settings->webSocketUrl = "ws://service.test/cloud/digital-human-demonstration";
    // Fuzzing this setting runs sessions with and without the widget; the widget step below
    // therefore copes with a missing web view.
    settings->showWidget = in.ConsumeBool();
    settings->pullAudioFromRtc = in.ConsumeBool();
    auto window = platform::Window::create({0, 0, 400, 800});
    // The view holds its delegate weakly, so this variable is what keeps the host alive until the
    // end of the block.
    auto host = std::make_shared<Host>();
    auto view = ombrel::OmbrelView::initWithFrame({0, 0, 400, 800}, settings, nullptr);
    view->delegate = host;
    // Attaching the view starts the session, so the settings and the delegate must be in place by
    // now.
    window->addSubview(view);
    loop->runUntilIdle();

    for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
      // The socket and the room are looked up in each step because a session may replace them.
      // Either may be null, and the step then does nothing.
      auto socket = sockets.last();
      auto room = rooms->lastRoom();
      switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0:
          if (socket) socket->raiseOpened();
          break;
        case 1:
          if (socket) socket->raiseText(serviceMessage(in));
          break;
        case 2:
          if (socket) socket->raiseText(in.ConsumeRandomLengthString(256));
          break;
        case 3:
          if (socket) socket->raiseBinary(in.ConsumeBytes<uint8_t>(32));
          break;
        case 4:
          if (socket) {
            if (in.ConsumeBool()) {
              socket->raiseClosed(1001, in.ConsumeRandomLengthString(8), in.ConsumeBool());
            } else {
              socket->raiseFailed();
            }
          }
          break;
        case 5: {
          const std::string message =
              in.ConsumeBool() ? widgetMessage(in) : in.ConsumeRandomLengthString(128);
          // The result is null when the view has no widget web view, or when its inner web view is
          // missing or of another type. The message is then handed to the view directly.
          auto page = view->widgetWebview
                          ? std::dynamic_pointer_cast<platform::headless::HeadlessWebView>(
                                view->widgetWebview->webview)
                          : nullptr;
          // The boolean is read only when there is a page, so the same bytes can be read
          // differently with and without one.
          if (page && in.ConsumeBool()) {
            // The message is wrapped as a JSON string, so the page posts JSON text and not an
            // object, and the text has yet to be parsed.
            page->postScriptMessage(tavelin::DHWidgetWebView::kMessageHandlerName, Json(message));
          } else {
            // The direct path also passes values that are not strings, null included.
            view->handleReceiveMessage(in.ConsumeBool() ? Json(message) : value(in));
          }
          break;
        }
        case 6:
          if (room) roomEvent(in, *room);
          break;
        case 7:
          loop->advance(std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 6000)));
          break;
        case 8:
          hostCall(in, *view);
          break;
        default:
          // Reports a finished page load at any point and any number of times, as repeated reloads
          // would, since the real load fails.
          view->loadFinish();
          break;
      }
      // Queued work runs before the next step, so each step acts on a settled state.
      loop->runUntilIdle();
    }
    // Removal ends the session while the window still exists. The references are then dropped, and
    // the last pass of the loop runs work queued during the teardown while the socket factory is
    // still there.
    view->removeFromSuperview();
    view.reset();
    window.reset();
    loop->runUntilIdle();
  }
  // The process-wide replacements are undone only after the block has released its objects, with
  // the main loop last, so the next input starts from its own set.
  testsupport::FakeKorvuRoomFactory::uninstall();
  platform::AppInfo::setShared(nullptr);
  tavelin::DigitalHumanRtcView::resetStatus();
  platform::RunLoop::setMain(nullptr);
  return 0;
}
