// dh-demo --desktop under Xvfb: the window shows the video area with the widget page over it,
// the page's input box drawn at the bottom; checked on the program's own window capture at
// chosen pixels. The limits are safety limits for a loaded machine, not timings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/Image.h"
#include "tests/desktop/DesktopTestSupport.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/XvfbDisplay.h"

namespace {

using namespace std::chrono_literals;

using desktoptest::pixel;
using desktoptest::Rgb;

bool hasLine(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(DesktopDemoTest, TheWindowShowsTheVideoAreaAndTheWidgetsInputBox) {
  if (auto why = testsupport::XvfbDisplay::ensure(); !why.empty()) GTEST_SKIP() << why;
  std::string path =
      ::testing::TempDir() + "dh-demo-desktop-" + std::to_string(::getpid()) + ".png";
  testsupport::ChildProcess demo(
      {DH_DEMO_PROGRAM, "--desktop", "--seconds", "8", "--say", "你好", "--screenshot", path},
      /*mergeStderr=*/true);
  ASSERT_TRUE(demo.started());
  while (demo.readLine(90s)) {
  }
  std::string all;
  for (const auto& l : demo.lines()) all += l + "\n";
  EXPECT_EQ(demo.wait(), 0) << all;
  EXPECT_TRUE(hasLine(demo.lines(), "] desktop")) << all;
  EXPECT_TRUE(hasLine(demo.lines(), "这是数字人的回答：你好")) << all;
  ASSERT_TRUE(hasLine(demo.lines(), "] screenshot  " + path) ||
              hasLine(demo.lines(), "screenshot " + path))
      << all;

  auto shot = platform::Image::loadPng(path);
  std::remove(path.c_str());
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->width(), 480);
  ASSERT_EQ(shot->height(), 854);
  // Share of the pixels in a region that are near white / near black.
  auto share = [&](int x0, int y0, int x1, int y1, bool white) {
    int hits = 0, all = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x, ++all) {
        auto p = pixel(*shot, x, y);
        int sum = p.r + p.g + p.b;
        hits += white ? sum > 3 * 230 : sum < 3 * 60;
      }
    }
    return static_cast<double>(hits) / all;
  };
  // The input box: white (but for its placeholder text), in the bar along the bottom edge.
  EXPECT_GT(share(12, 808, 280, 844, true), 0.8);
  // The video area above it: the page is transparent there, so the decoded digital human shows,
  // not a page background: skin on both cheeks of the face in the middle of the picture.
  auto skin = [&](int x0, int y0, int x1, int y1) {
    int hits = 0, all = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x, ++all) {
        auto p = pixel(*shot, x, y);
        hits += p.r > 200 && p.r > p.g + 20 && p.g > p.b;
      }
    }
    return static_cast<double>(hits) / all;
  };
  EXPECT_GT(skin(125, 370, 150, 420), 0.9);
  EXPECT_GT(skin(330, 370, 355, 420), 0.9);
}

}  // namespace
