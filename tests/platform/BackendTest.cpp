// Choosing the platform backend: by name, overridden by the environment, falling back to the
// headless one where a backend is missing or cannot run, with each factory it leaves out taken
// from the headless backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/Backend.h"
#include "platform/Camera.h"
#include "platform/WebView.h"
#include "platform/Window.h"
#include "platform/headless/HeadlessWebView.h"

namespace {

using platform::Backend;
using platform::BackendInfo;

// A backend that makes only windows, and may claim it cannot run.
class BackendTest : public ::testing::Test {
 protected:
  struct Marker : platform::WindowBackend {
    void windowNeedsDisplay(platform::Window&) override {}
  };
  void SetUp() override {
    ::unsetenv(Backend::kEnvironmentVariable);
    BackendInfo info;
    info.name = "probe";
    info.unavailableReason = [this] { return unavailable; };
    info.activate = [this] { ++activations; };
    info.factories.windowBackend = [](platform::Window&) { return std::make_shared<Marker>(); };
    Backend::registerBackend(info);
  }
  void TearDown() override {
    ::unsetenv(Backend::kEnvironmentVariable);
    Backend::select(Backend::kHeadless);
  }
  std::optional<std::string> unavailable;
  int activations = 0;
};

TEST_F(BackendTest, SelectionByNameAndItsFallbacks) {
  struct Case {
    const char* name;
    const char* asked;
    const char* environment;  // null: unset
    bool canRun;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"default", "", nullptr, true, Backend::kHeadless},
           {"by name", "probe", nullptr, true, "probe"},
           {"not linked in", "nowhere", nullptr, true, Backend::kHeadless},
           {"cannot run here", "probe", nullptr, false, Backend::kHeadless},
           {"environment overrides the name", Backend::kHeadless, "probe", true, "probe"},
           {"environment names a missing one", "probe", "nowhere", true, Backend::kHeadless},
       }) {
    SCOPED_TRACE(c.name);
    if (c.environment) {
      ::setenv(Backend::kEnvironmentVariable, c.environment, 1);
    } else {
      ::unsetenv(Backend::kEnvironmentVariable);
    }
    unavailable = c.canRun ? std::nullopt : std::optional<std::string>("no display");
    EXPECT_EQ(Backend::select(c.asked), c.want);
    EXPECT_EQ(Backend::current(), c.want);
  }
  // Activated once, however often it is selected.
  EXPECT_EQ(activations, 1);
}

TEST_F(BackendTest, FactoriesABackendLeavesOutAreTheHeadlessOnes) {
  ASSERT_EQ(Backend::select("probe"), "probe");
  auto window = platform::Window::create({0, 0, 10, 10});
  EXPECT_TRUE(std::dynamic_pointer_cast<Marker>(window->backend()));
  auto web = platform::WebViewFactory::create({0, 0, 10, 10}, nullptr);
  EXPECT_TRUE(std::dynamic_pointer_cast<platform::headless::HeadlessWebView>(web));
  EXPECT_TRUE(platform::Camera::shared());

  ASSERT_EQ(Backend::select(Backend::kHeadless), Backend::kHeadless);
  EXPECT_EQ(platform::Window::create({0, 0, 10, 10})->backend(), nullptr);
  EXPECT_TRUE(Backend::network().webSocket);
  EXPECT_TRUE(Backend::network().httpClient);
}

}  // namespace
