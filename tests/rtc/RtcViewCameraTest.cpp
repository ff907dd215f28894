#include <gtest/gtest.h>

#include <vector>

#include "core/rtc/DigitalHumanRtcView.h"

namespace {

using tavelin::DigitalHumanRtcView;

TEST(RtcViewImage, FrameCopyKeepsStrideAndOutlivesTheFrame) {
  const int width = 4, height = 3;
  const size_t stride = 20;  // four bytes of padding per row
  auto frame = std::make_unique<std::vector<uint8_t>>(stride * height);
  for (size_t i = 0; i < frame->size(); ++i) (*frame)[i] = static_cast<uint8_t>(i);
  auto image = DigitalHumanRtcView::imageFromFrame(frame->data(), width, height, stride);
  frame.reset();  // the frame is recycled
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), width);
  EXPECT_EQ(image->height(), height);
  EXPECT_EQ(image->stride(), stride);
  EXPECT_EQ(image->format(), platform::PixelFormat::BGRX8);
  EXPECT_EQ(image->row(2)[1], 41);
}

TEST(RtcViewImage, BadFramesGiveNoImage) {
  std::vector<uint8_t> pixels(64);
  EXPECT_FALSE(DigitalHumanRtcView::imageFromFrame(nullptr, 4, 4, 16));
  EXPECT_FALSE(DigitalHumanRtcView::imageFromFrame(pixels.data(), 0, 4, 16));
  EXPECT_FALSE(DigitalHumanRtcView::imageFromFrame(pixels.data(), 4, 4, 8));
}

}  // namespace
