/*
 * Builds immutable capture formats and answers whether a frame duration fits one of their rate
 * ranges, leaving the exact comparison to FrameRateRange.
 */
#include "platform/CaptureDeviceFormat.h"

namespace platform {

CaptureDeviceFormat::CaptureDeviceFormat(VideoDimensions dimensions,
                                         std::vector<FrameRateRange> ranges, uint32_t mediaSubType)
    : dimensions_(dimensions), ranges_(std::move(ranges)), mediaSubType_(mediaSubType) {}

std::shared_ptr<const CaptureDeviceFormat> CaptureDeviceFormat::create(int32_t width,
                                                                       int32_t height,
                                                                       int32_t minRate,
                                                                       int32_t maxRate) {
  // With the default rates the single range runs from 1/30 to 1/1 second, so
  // supportsFrameDuration() accepts 1/15 and refuses 1/60.
  return std::make_shared<const CaptureDeviceFormat>(
      VideoDimensions{width, height},
      std::vector<FrameRateRange>{FrameRateRange::make(minRate, maxRate)});
}

bool CaptureDeviceFormat::supportsFrameDuration(const MediaTime& duration) const {
  if (!duration.isValid()) return false;
  // This must follow the validity check, so that a format without ranges still refuses an invalid
  // duration.
  if (ranges_.empty()) return true;
  for (const auto& range : ranges_) {
    if (range.containsDuration(duration)) return true;
  }
  return false;
}

std::string CaptureDeviceFormat::description() const {
  std::string text = "<CaptureDeviceFormat " + std::to_string(dimensions_.width) + "x" +
                     std::to_string(dimensions_.height);
  for (const auto& range : ranges_) {
    // The cast cuts off fractions, so a rate of 29.97 shows as 29; the text is no basis for
    // comparing rates.
    text += " " + std::to_string(static_cast<int>(range.minFrameRate)) + "-" +
            std::to_string(static_cast<int>(range.maxFrameRate)) + " fps";
  }
  return text + ">";
}

}  // namespace platform
