/*
 * Checks where an image view places its image under each content mode, and that the view shares
 * the image's pixels.
 */
#include "platform/ImageView.h"

#include <gtest/gtest.h>

#include <vector>

using platform::ContentMode;
using platform::Image;
using platform::ImageView;
using platform::Rect;

struct PlacementCase {
  ContentMode mode;
  Rect want;  // a 640x480 image in a 400x800 view
};

class ImageViewPlacementTest : public ::testing::TestWithParam<PlacementCase> {};

// The frame starts at (10, 10) but the expected rectangles do not include that offset: they are in
// the view's own coordinates.
TEST_P(ImageViewPlacementTest, PlacesTheImageByContentMode) {
  auto pixels = std::make_shared<Image::Buffer>(640 * 480 * 3);
  auto image = std::make_shared<const Image>(
      *Image::create(640, 480, 640 * 3, platform::PixelFormat::RGB8, pixels));
  auto view = ImageView::create({10, 10, 400, 800}, image);
  view->setContentMode(GetParam().mode);
  EXPECT_EQ(view->imageRect(), GetParam().want);
  EXPECT_EQ(view->image()->buffer(), pixels);  // shared, not copied
}

// Aspect fit takes the smaller scale, 400/640 = 0.625, giving 400x300 with (800 - 300) / 2 = 250
// above it. Center keeps the image's size, so x is (400 - 640) / 2 = -120 and the image overhangs
// both sides.
INSTANTIATE_TEST_SUITE_P(
    Modes, ImageViewPlacementTest,
    ::testing::Values(PlacementCase{ContentMode::ScaleToFill, {0, 0, 400, 800}},
                      PlacementCase{ContentMode::ScaleAspectFit, {0, 250, 400, 300}},
                      // Covers the view: scale 800/480, width 1066.67, centred horizontally.
                      PlacementCase{ContentMode::ScaleAspectFill,
                                    {(400 - 640 * (800.0 / 480)) / 2, 0, 640 * (800.0 / 480), 800}},
                      PlacementCase{ContentMode::Center, {-120, 160, 640, 480}},
                      PlacementCase{ContentMode::TopLeft, {0, 0, 640, 480}}));

TEST(ImageViewTest, NoImageNoRect) {
  auto view = ImageView::create({0, 0, 100, 100});
  EXPECT_EQ(view->imageRect(), Rect{});
  EXPECT_EQ(view->contentMode(), ContentMode::ScaleToFill);
}
