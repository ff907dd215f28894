// Shared by the desktop tests: choosing a platform backend for a test (the desktop one under a
// display of the test's own, or a skip with the reason), a virtual main loop, a recorder of
// script messages and navigations, and how a test plays the widget page on either backend.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Backend.h"
#include "platform/Image.h"
#include "platform/RunLoop.h"
#include "platform/WebView.h"
#include "platform/desktop/DesktopBackend.h"
#include "platform/headless/HeadlessKeyboard.h"
#include "platform/headless/HeadlessWebView.h"
#include "testsupport/XvfbDisplay.h"

namespace desktoptest {

using Json = nlohmann::json;

// A pixel's colour, whatever the image's layout; near() allows for scaling and blending.
struct Rgb {
  int r, g, b;
  bool near(const Rgb& o) const {
    return std::abs(r - o.r) <= 8 && std::abs(g - o.g) <= 8 && std::abs(b - o.b) <= 8;
  }
};

inline Rgb pixel(const platform::Image& image, int x, int y) {
  const uint8_t* p =
      image.row(y) + static_cast<size_t>(x) * platform::bytesPerPixel(image.format());
  if (image.format() == platform::PixelFormat::RGB8) return {p[0], p[1], p[2]};
  return {p[2], p[1], p[0]};
}

// Selects `name` for the test; empty when it is in use, else why the test must skip.
inline std::string useBackend(const std::string& name) {
  if (name == platform::Backend::kDesktop) {
    if (auto why = testsupport::XvfbDisplay::ensure(); !why.empty()) return why;
    platform::desktop::DesktopBackend::registerBackend();
  }
  auto chosen = platform::Backend::select(name);
  if (chosen != name) return "the " + name + " backend cannot run here (see the line above)";
  return {};
}

#define DH_USE_BACKEND(name)                                        \
  do {                                                              \
    if (auto why = ::desktoptest::useBackend(name); !why.empty()) { \
      GTEST_SKIP() << why;                                          \
    }                                                               \
  } while (0)

// Installs a virtual-clock main loop for the lifetime of the object.
struct VirtualMainLoop {
  VirtualMainLoop() : loop(platform::RunLoop::create(platform::RunLoop::ClockKind::Virtual)) {
    platform::RunLoop::setMain(loop);
  }
  ~VirtualMainLoop() {
    loop->runUntilIdle();
    platform::RunLoop::setMain(nullptr);
  }
  std::shared_ptr<platform::RunLoop> loop;
};

// Navigation stages as words ("start", "commit", "finish", "fail-provisional <code>",
// "fail <code>") and the values posted to a script message handler.
class PageRecorder : public platform::WebViewNavigationDelegate,
                     public platform::ScriptMessageHandler {
 public:
  void didStartProvisionalNavigation(platform::WebView&, platform::Navigation) override {
    events.push_back("start");
  }
  void didCommitNavigation(platform::WebView&, platform::Navigation) override {
    events.push_back("commit");
  }
  void didFinishNavigation(platform::WebView&, platform::Navigation) override {
    events.push_back("finish");
  }
  void didFailProvisionalNavigation(platform::WebView&, platform::Navigation,
                                    const platform::WebViewError& error) override {
    events.push_back("fail-provisional " + std::to_string(error.code));
  }
  void didFailNavigation(platform::WebView&, platform::Navigation,
                         const platform::WebViewError& error) override {
    events.push_back("fail " + std::to_string(error.code));
  }
  void didReceiveScriptMessage(platform::UserContentController&,
                               const platform::ScriptMessage& message) override {
    messages.push_back(message.body);
  }
  bool has(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  std::vector<std::string> events;
  std::vector<Json> messages;
};

// Runs `script` in `web` and waits for its result (null when it gave none).
inline Json evaluate(platform::RunLoop& loop, platform::WebView& web, const std::string& script) {
  bool done = false;
  Json result;
  web.evaluateJavaScript(
      script, [&](const std::optional<Json>& value, const std::optional<platform::WebViewError>&) {
        if (value) result = *value;
        done = true;
      });
  EXPECT_TRUE(loop.runUntil([&] { return done; })) << script;
  return result;
}

// The test plays the widget page: what it posts, and what it was handed. On the headless
// backend the page runs no script, so the test posts for it and reads the evaluated scripts;
// on the desktop backend the page's own script runs and keeps what it receives.
class PageDriver {
 public:
  explicit PageDriver(std::string backend) : desktop_(backend == platform::Backend::kDesktop) {}

  // Whether the page's own script runs (and posts "onload" by itself).
  bool runsPageScript() const { return desktop_; }

  // The page posts `value` to the handler `name`, as its script would.
  void post(platform::RunLoop& loop, platform::WebView& web, const std::string& name,
            const Json& value) {
    if (!desktop_) {
      dynamic_cast<platform::headless::HeadlessWebView&>(web).postScriptMessage(name, value);
      return;
    }
    evaluate(loop, web,
             "window.webkit.messageHandlers['" + name + "'].postMessage(" + value.dump() + "); 0");
  }

  // The user types `question` into the page's input box and presses its button (headless: the
  // message that button posts).
  void ask(platform::RunLoop& loop, platform::WebView& web, const std::string& question) {
    if (!desktop_) {
      Json query = {{"action", "TEXT_QUERY"}, {"body", question}, {"requestId", "1"}};
      post(loop, web, "postMessage", Json({{"type", "message"}, {"content", query.dump()}}).dump());
      return;
    }
    evaluate(loop, web,
             "document.getElementById('text').value = " + Json(question).dump() +
                 "; document.getElementById('ask').click(); 0");
  }

  // The on-screen keyboard comes up (desktop: an input box `field` of the page takes the focus)
  // or goes (desktop: the focus leaves it).
  void showKeyboard(platform::RunLoop& loop, platform::WebView& web, const std::string& field) {
    if (!desktop_) {
      platform::headless::HeadlessKeyboard::show({0, 400, 400, 300});
      return;
    }
    evaluate(loop, web, "document.getElementById(" + Json(field).dump() + ").focus(); 0");
  }
  void hideKeyboard(platform::RunLoop& loop, platform::WebView& web) {
    if (!desktop_) {
      platform::headless::HeadlessKeyboard::hide();
      return;
    }
    evaluate(loop, web, "document.activeElement.blur(); 0");
  }
  // The user scrolls the page to `y`; returns once the web view's scroll offset says so.
  bool scrollTo(platform::RunLoop& loop, platform::WebView& web, double y) {
    if (!desktop_) {
      web.scrollView()->setContentOffset({0, y});
    } else {
      evaluate(loop, web,
               "window.scrollTo({top: " + std::to_string(y) + ", behavior: 'instant'}); 0");
    }
    return loop.runUntil([&] { return web.scrollView()->contentOffset().y == y; });
  }
  // Where the page is scrolled to, as the page itself has it (headless: the scroll offset).
  double pageScrollY(platform::RunLoop& loop, platform::WebView& web) {
    if (!desktop_) return web.scrollView()->contentOffset().y;
    return evaluate(loop, web, "window.scrollY").get<double>();
  }

  // The calls of handleMessageReceived and handleCommandReceived the page got, oldest first,
  // as {"fn": name, "arg": value}.
  std::vector<Json> received(platform::RunLoop& loop, platform::WebView& web) {
    std::vector<Json> out;
    if (!desktop_) {
      for (const auto& script :
           dynamic_cast<platform::headless::HeadlessWebView&>(web).evaluatedScripts()) {
        auto open = script.find('(');
        if (open == std::string::npos || script.back() != ')') continue;
        out.push_back({{"fn", script.substr(0, open)},
                       {"arg", Json::parse(script.substr(open + 1, script.size() - open - 2),
                                           nullptr, false)}});
      }
      return out;
    }
    Json list = Json::parse(
        evaluate(loop, web, "JSON.stringify(window.dhReceived || [])").get<std::string>(), nullptr,
        false);
    for (const auto& entry : list) out.push_back(entry);
    return out;
  }

 private:
  bool desktop_;
};

}  // namespace desktoptest
