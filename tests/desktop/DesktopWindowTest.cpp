// The desktop window draws the view tree as the views say: frames, z-order (layer zPosition,
// then child order), hidden views, clipping, background colours, image views and the latest
// frame of a video view. Checked on window captures, pixel by pixel at chosen points.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "korvu/RTCRemoteVideoView.h"
#include "platform/ImageView.h"
#include "platform/Window.h"
#include "platform/desktop/DesktopWindow.h"
#include "tests/desktop/DesktopTestSupport.h"

namespace {

using platform::Color;
using platform::Rect;
using platform::View;

using desktoptest::pixel;
using desktoptest::Rgb;

// Fills a width by height image with one opaque colour. The buffer is BGRA, four bytes a pixel, so
// the channels of `c` go in as b, g, r and then 255 for alpha; red {255, 0, 0} becomes the bytes
// 0, 0, 255, 255. Rows have no padding, which is why the stride passed on is width * 4.
std::shared_ptr<platform::Image> solid(int width, int height, Rgb c) {
  auto buffer = std::make_shared<platform::Image::Buffer>(static_cast<size_t>(width * height * 4));
  for (size_t i = 0; i < buffer->size(); i += 4) {
    (*buffer)[i] = static_cast<uint8_t>(c.b);
    (*buffer)[i + 1] = static_cast<uint8_t>(c.g);
    (*buffer)[i + 2] = static_cast<uint8_t>(c.r);
    (*buffer)[i + 3] = 255;
  }
  return std::make_shared<platform::Image>(*platform::Image::create(
      width, height, static_cast<size_t>(width) * 4, platform::PixelFormat::BGRA8, buffer));
}

std::shared_ptr<View> colored(const Rect& frame, Color color) {
  auto view = View::create(frame);
  view->setBackgroundColor(color);
  return view;
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns from SetUp with all three pointers still null. TearDown runs even so,
    // and resetting null pointers does nothing.
    DH_USE_BACKEND(platform::Backend::kDesktop);
    main = std::make_unique<desktoptest::VirtualMainLoop>();
    window = platform::Window::create({0, 0, 200, 200});
    desktop = platform::desktop::DesktopWindow::of(*window);
    ASSERT_TRUE(desktop);
  }
  // Releases in the reverse order of SetUp: the loop goes last because its destructor still runs
  // pending work before it clears the main loop. Selecting headless afterwards keeps the desktop
  // choice from carrying over to later tests in the same process.
  void TearDown() override {
    desktop.reset();
    window.reset();
    main.reset();
    platform::Backend::select(platform::Backend::kHeadless);
  }
  // Shows the window on the first call only, runs the loop until it is mapped, then takes the
  // picture by way of a PNG file that is removed once loaded. The process id in the name keeps
  // test processes running side by side from overwriting each other's file.
  platform::Image capture() {
    if (!window->isVisible()) window->makeKeyAndVisible();
    EXPECT_TRUE(main->loop->runUntil([&] { return desktop->isMapped(); }));
    std::string path =
        ::testing::TempDir() + "desktop-window-" + std::to_string(::getpid()) + ".png";
    EXPECT_TRUE(desktop->capturePng(path));
    auto image = platform::Image::loadPng(path);
    std::remove(path.c_str());
    EXPECT_TRUE(image);
    return image ? *image : platform::Image();
  }

  std::unique_ptr<desktoptest::VirtualMainLoop> main;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<platform::desktop::DesktopWindow> desktop;
};

TEST_F(DesktopWindowTest, ViewsAreDrawnAtTheirFramesInOrderHiddenAndClipped) {
  const Rgb red{255, 0, 0}, blue{0, 0, 255}, green{0, 255, 0}, yellow{255, 255, 0},
      white{255, 255, 255}, black{0, 0, 0};
  window->setBackgroundColor(Color::rgba(1, 1, 1));
  window->addSubview(colored({0, 0, 100, 100}, Color::rgba(1, 0, 0)));
  window->addSubview(colored({50, 50, 100, 100}, Color::rgba(0, 0, 1)));  // over the red one
  auto raised = colored({0, 150, 40, 40}, Color::rgba(0, 1, 0));
  raised->layer()->setZPosition(1);  // drawn above the black one added after it
  window->addSubview(raised);
  window->addSubview(colored({20, 150, 40, 40}, Color::rgba(0, 0, 0)));
  auto hidden = colored({160, 160, 30, 30}, Color::rgba(1, 0, 0));
  hidden->setHidden(true);
  window->addSubview(hidden);
  // The child's frame is relative to this view, so it would cover x 160 to 260 and y 10 to 110 of
  // the window; clipping leaves 160 to 190 by 10 to 40. The point (170, 60) lies in the child's
  // frame but outside the clip, so the white window must show there.
  auto clip = colored({150, 0, 40, 40}, Color::rgba(0, 0, 1));
  clip->setClipsToBounds(true);
  clip->addSubview(colored({10, 10, 100, 100}, Color::rgba(1, 1, 0)));
  window->addSubview(clip);
  // The square picture fills x 110 to 130 of the 40 wide view. At x 104 the blue view behind it
  // shows through, as the image view has no background set.
  auto image = platform::ImageView::create({100, 100, 40, 20}, solid(10, 10, green));
  image->setContentMode(platform::ContentMode::ScaleAspectFit);  // 20 by 20, centred
  window->addSubview(image);

  auto shot = capture();
  ASSERT_EQ(shot.width(), 200);
  struct Point {
    const char* what;
    int x, y;
    Rgb want;
  };
  for (const auto& p : std::vector<Point>{
           {"red alone", 10, 10, red},
           {"blue over red", 75, 75, blue},
           {"zPosition over child order", 30, 170, green},
           {"black beside the raised one", 55, 170, black},
           {"hidden view", 175, 175, white},
           {"clipping parent", 155, 5, blue},
           {"child inside the clip", 170, 20, yellow},
           {"child cut off by the clip", 170, 60, white},
           {"image in its fitted rectangle", 120, 110, green},
           {"bars beside the fitted image", 104, 110, blue},
       }) {
    SCOPED_TRACE(p.what);
    auto got = pixel(shot, p.x, p.y);
    EXPECT_TRUE(got.near(p.want)) << got.r << "," << got.g << "," << got.b;
  }

  // Changes show in the next capture.
  hidden->setHidden(false);
  EXPECT_TRUE(pixel(capture(), 175, 175).near(red));
}

TEST_F(DesktopWindowTest, AVideoViewShowsItsLatestFrameFromAnotherThread) {
  auto video = korvu::RTCRemoteVideoView::initWithDelegate({});
  video->setFrame({0, 0, 200, 100});
  window->addSubview(video->videoView());
  for (const Rgb color : {Rgb{255, 0, 0}, Rgb{0, 0, 255}}) {
    auto frame = solid(64, 32, color);
    // Joining before the capture means the frame has been handed over by then, and keeps `frame`,
    // captured by reference, alive while the thread uses it. The second colour shows that a newer
    // frame replaces the older one.
    std::thread media([&] { video->renderFrame(*frame); });
    media.join();
    auto shot = capture();
    auto got = pixel(shot, 100, 50);
    EXPECT_TRUE(got.near(color)) << got.r << "," << got.g << "," << got.b;
    EXPECT_TRUE(pixel(shot, 100, 150).near(Rgb{0, 0, 0}));  // below the video: the window
  }
}

}  // namespace
