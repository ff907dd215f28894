/*
 * Checks two static helpers of the RTC view that need no room or login. A table of view and video
 * sizes pins the frame that covers the view, and a list of URLs pins the address cut out for the
 * signal server.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "core/rtc/DigitalHumanRtcView.h"

namespace {

using tavelin::DigitalHumanRtcView;

struct FitCase {
  const char* name;
  platform::Size view;
  float videoWidth, videoHeight;
  // 0 keeps the left or top edge in view and 1 centres. The other values tried, 2 and 7, keep the
  // right or bottom edge.
  int32_t direction;
  platform::Rect want;
};
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class RtcFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(RtcFitTest, CoversTheViewKeepingTheVideosShape) {
  const auto& c = GetParam();
  // The expected frame takes the larger side ratio: a 720x1000 video in a 400x600 view scales by
  // max(0.556, 0.6) = 0.6 to 432x600, and half of the 32 overflow gives x = -16.
  auto got = DigitalHumanRtcView::fitVideoFrame(c.view, c.videoWidth, c.videoHeight, c.direction);
  EXPECT_NEAR(got.x(), c.want.x(), 0.01);
  EXPECT_NEAR(got.y(), c.want.y(), 0.01);
  EXPECT_NEAR(got.width(), c.want.width(), 0.01);
  EXPECT_NEAR(got.height(), c.want.height(), 0.01);
  // Always covers the view.
  EXPECT_LE(got.minX(), 0.001);
  EXPECT_LE(got.minY(), 0.001);
  EXPECT_GE(got.maxX(), c.view.width - 0.01);
  EXPECT_GE(got.maxY(), c.view.height - 0.01);
}

// A 16:9 video in a 9:16 view is 640 * 16 / 9 = 1137.78 wide; the overflow is 777.78.
INSTANTIATE_TEST_SUITE_P(
    Table, RtcFitTest,
    ::testing::Values(
        FitCase{"WideInTallCentred", {360, 640}, 1280, 720, 1, {-388.89, 0, 1137.78, 640}},
        FitCase{"WideInTallLeft", {360, 640}, 1280, 720, 0, {0, 0, 1137.78, 640}},
        FitCase{"WideInTallRight", {360, 640}, 1280, 720, 2, {-777.78, 0, 1137.78, 640}},
        FitCase{"WideInTallAnyOther", {360, 640}, 1280, 720, 7, {-777.78, 0, 1137.78, 640}},
        FitCase{"TallInWideCentred", {640, 360}, 720, 1280, 1, {0, -388.89, 640, 1137.78}},
        FitCase{"TallInWideTop", {640, 360}, 720, 1280, 0, {0, 0, 640, 1137.78}},
        FitCase{"TallInWideBottom", {640, 360}, 720, 1280, 2, {0, -777.78, 640, 1137.78}},
        FitCase{"SameShape", {360, 640}, 720, 1280, 2, {0, 0, 360, 640}},
        FitCase{"SlightlyWider", {400, 600}, 720, 1000, 1, {-16, 0, 432, 600}}),
    [](const auto& info) { return info.param.name; });

TEST(RtcFitAddress, SignalServerAddressIsCutFromTheUrl) {
  // The address runs from the first "://" to the first "/janus" after it, so a repeated /janus and
  // a query are dropped. If either mark is missing there is no address.
  struct Case {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"wss://rtc.example.com/janus", "rtc.example.com"},
      {"ws://10.0.0.1:8188/janus", "10.0.0.1:8188"},
      {"wss://h/x/janus/janus", "h/x"},
      {"wss://h/janus?x=1", "h"},
      {"https://a://b/janus", "a://b"},
      {"rtc.example.com/janus", std::nullopt},
      {"wss://rtc.example.com/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DigitalHumanRtcView::signalServerAddress(c.url), c.want) << c.url;
  }
}

}  // namespace
