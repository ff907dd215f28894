#include "core/capture/DHImageUtils.h"

#include <gtest/gtest.h>

#include <cmath>

using tavelin::DHImageUtils;
using Point = DHImageUtils::Point;
using Size = DHImageUtils::Size;
using Rect = DHImageUtils::Rect;

namespace {

struct PointCase {
  Size image, view;
  Point in, want;
};

class ImageUtilsPointTest : public ::testing::TestWithParam<PointCase> {};

TEST_P(ImageUtilsPointTest, MapsWithAspectFill) {
  const auto& c = GetParam();
  const Point got = DHImageUtils::convertPointFrom(c.in, c.image, c.view);
  EXPECT_NEAR(got.x, c.want.x, 1e-9);
  EXPECT_NEAR(got.y, c.want.y, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageUtilsPointTest,
    ::testing::Values(
        // Landscape camera in a portrait view: s = 640/720, x offset (360 - 1137.77..)/2.
        PointCase{{1280, 720}, {360, 640}, {640, 360}, {180, 320}},
        PointCase{{1280, 720}, {360, 640}, {0, 0}, {-3500.0 / 9, 0}},
        PointCase{{1280, 720}, {360, 640}, {1280, 720}, {360 + 3500.0 / 9, 640}},
        // Same aspect ratio: no offsets.
        PointCase{{640, 480}, {320, 240}, {0, 0}, {0, 0}},
        PointCase{{640, 480}, {320, 240}, {640, 480}, {320, 240}},
        // Square image in a wide view: s = 2, y offset -50.
        PointCase{{100, 100}, {200, 100}, {0, 0}, {0, -50}},
        PointCase{{100, 100}, {200, 100}, {100, 100}, {200, 150}},
        // Points outside the image map by the same rule.
        PointCase{{100, 100}, {200, 100}, {-10, 120}, {-20, 190}}));

TEST(ImageUtilsRectTest, MapsCornersAndIgnoresTheViewOrigin) {
  const Rect got =
      DHImageUtils::convertRectFrom({{10, 20}, {30, 40}}, {100, 100}, {{500, 500}, {200, 100}});
  EXPECT_EQ(got, (Rect{{20, -10}, {60, 80}}));
  // Origin by the point rule, size times the scale.
  const Rect a =
      DHImageUtils::convertRectFrom({{100, 50}, {200, 80}}, {1280, 720}, {{0, 0}, {360, 640}});
  const double s = 640.0 / 720;
  const Point o = DHImageUtils::convertPointFrom({100, 50}, {1280, 720}, {360, 640});
  EXPECT_NEAR(a.origin.x, o.x, 1e-9);
  EXPECT_NEAR(a.origin.y, o.y, 1e-9);
  EXPECT_NEAR(a.size.width, 200 * s, 1e-9);
  EXPECT_NEAR(a.size.height, 80 * s, 1e-9);
}

TEST(ImageUtilsRectTest, ZeroAndNegativeSizes) {
  EXPECT_EQ(DHImageUtils::convertRectFrom({{50, 50}, {0, 0}}, {100, 100}, {{0, 0}, {200, 100}}),
            (Rect{{100, 50}, {0, 0}}));
  // A negative width: the far corner is the standardised one, which is the origin here.
  EXPECT_EQ(DHImageUtils::convertRectFrom({{50, 50}, {-20, 10}}, {100, 100}, {{0, 0}, {200, 100}}),
            (Rect{{100, 50}, {0, 20}}));
}

TEST(ImageUtilsRectTest, ZeroImageSizeGivesNonFiniteCoordinates) {
  const Point p = DHImageUtils::convertPointFrom({1, 1}, {0, 0}, {100, 100});
  EXPECT_FALSE(std::isfinite(p.x));
}

}  // namespace
