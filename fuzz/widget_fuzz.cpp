// The widget view: messages and commands handed to the page as script, and values the page
// posts. Every script must be one call whose argument is JSON text on one line, so text from
// the service cannot break out of it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/util/DHAesCipher.h"
#include "core/util/DHJsonUtil.h"
#include "core/util/DHLogger.h"
#include "core/widget/DHWidgetWebView.h"
#include "core/widget/DHWidgetWebViewDelegate.h"
#include "platform/RunLoop.h"
#include "platform/Window.h"
#include "platform/headless/HeadlessWebView.h"

using tavelin::DHWidgetWebView;
using tavelin::Json;

namespace {

// Drives one widget in a headless window through up to 48 random steps: messages, commands, values
// posted by the page, keyboard changes, clock advances and reloads. After a step the run loop is
// drained and the scripts the page has newly recorded go through checkScript, which aborts on a
// malformed one. The listener stands at the other end and takes what the widget reports from the
// page.
class Listener : public tavelin::DHWidgetWebViewDelegate {
 public:
  // Dumping walks the whole value; the replace handler keeps invalid UTF-8 in it from throwing.
  void handleReceiveMessage(const Json& message) override {
    ++received;
    (void)message.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  size_t received = 0;
};

void checkScript(const std::string& script) {
  const std::string_view s(script);
  std::string_view argument;
  for (std::string_view fn :
       {DHWidgetWebView::kMessageFunction, DHWidgetWebView::kCommandFunction}) {
    if (s.size() > fn.size() + 1 && s.substr(0, fn.size()) == fn && s[fn.size()] == '(' &&
        s.back() == ')') {
      // Cuts out what lies between the parentheses: for a function named "f", the script f({}) has
      // 5 characters, so 5 - 1 - 2 = 2 are taken from index 2, giving {}.
      argument = s.substr(fn.size() + 1, s.size() - fn.size() - 2);
    }
  }
  // Reached with an empty argument both when neither function name matches and when the call has
  // nothing between its parentheses.
  if (argument.empty()) abort();
  // One line: no line break, and no U+2028 / U+2029, which end a line in some engines.
  if (argument.find('\n') != std::string_view::npos ||
      argument.find('\r') != std::string_view::npos ||
      argument.find("\xE2\x80\xA8") != std::string_view::npos ||
      argument.find("\xE2\x80\xA9") != std::string_view::npos) {
    abort();
  }
  if (!Json::accept(argument)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavelin::DHLogger::setConsoleSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto loop = platform::RunLoop::create(platform::RunLoop::ClockKind::Virtual);
  // The main loop is set before the window and widget exist and cleared only after the inner block
  // has destroyed them.
  platform::RunLoop::setMain(loop);
  {
    auto window = platform::Window::create({0, 0, 400, 800});
    auto widget = DHWidgetWebView::initWithFrame({0, 30, 400, 770}, "<html>widget</html>",
                                                 "http://127.0.0.1:9/");
    auto listener = std::make_shared<Listener>();
    widget->delegate = listener;
    window->addSubview(widget);
    loop->runUntilIdle();
    auto page = std::dynamic_pointer_cast<platform::headless::HeadlessWebView>(widget->webview);
    if (!page) abort();
    // Index of the first script not yet checked; it lives across steps so that earlier scripts are
    // not parsed again.
    size_t checked = 0;

    for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
      switch (in.ConsumeIntegralInRange(0, 6)) {
        case 0: {
          const std::string message = in.ConsumeRandomLengthString(512);
          widget->sendMessage(message);
          // A message that is not JSON of an object or an array, in valid UTF-8, reaches the
          // page as a string literal of itself.
          const auto& scripts = page->evaluatedScripts();
          // This runs before the loop is drained, so sendMessage has to have handed its script to
          // the page by the time it returns.
          if (scripts.empty()) abort();
          if (!tavelin::DHJsonUtil::formatStringToDictionary(message) &&
              tavelin::detail::isValidUtf8(
                  {reinterpret_cast<const uint8_t*>(message.data()), message.size()})) {
            const std::string& last = scripts.back();
            const size_t open = std::string_view(DHWidgetWebView::kMessageFunction).size() + 1;
            // Skips the name and "(" at the front and ")" at the end: for f("a"), open is 2 and 6
            // - 2 - 1 = 3 characters remain. With exceptions off, a parse failure gives a
            // discarded value, which is_string() rejects below.
            Json arg = Json::parse(last.substr(open, last.size() - open - 1), nullptr, false);
            if (!arg.is_string() || arg.get<std::string>() != message) abort();
          }
          break;
        }
        case 1: {
          std::optional<std::string> type;
          if (in.ConsumeBool()) type = in.ConsumeRandomLengthString(16);
          // Text that does not parse to an object or array is replaced by a plain string, so
          // commands carry both kinds of value, and null through the next line.
          Json message =
              tavelin::DHJsonUtil::formatStringToDictionary(in.ConsumeRandomLengthString(256))
                  .value_or(Json(in.ConsumeRandomLengthString(32)));
          if (in.ConsumeBool()) message = nullptr;
          widget->sendCommand(type, message);
          break;
        }
        case 2:
          page->postScriptMessage(in.ConsumeBool() ? DHWidgetWebView::kMessageHandlerName : "other",
                                  Json(in.ConsumeRandomLengthString(256)));
          break;
        case 3: {
          Json posted = Json::parse(in.ConsumeRandomLengthString(256), nullptr, false);
          // A failed parse yields a discarded value, which is no JSON value a page could post, so
          // null takes its place.
          if (posted.is_discarded()) posted = nullptr;
          page->postScriptMessage(DHWidgetWebView::kMessageHandlerName, posted);
          break;
        }
        case 4:
          if (in.ConsumeBool()) {
            widget->keyBoardShow();
          } else {
            widget->keyBoardHidden();
          }
          break;
        case 5:
          loop->advance(std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 3000)));
          break;
        default:
          widget->loadRequest();
          break;
      }
      loop->runUntilIdle();
      const auto& scripts = page->evaluatedScripts();
      for (; checked < scripts.size(); ++checked) checkScript(scripts[checked]);
    }
    // Work queued by the removal runs while the widget, window and listener are still alive.
    widget->removeFromSuperview();
    loop->runUntilIdle();
  }
  platform::RunLoop::setMain(nullptr);
  return 0;
}
