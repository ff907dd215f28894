// One capture format a camera offers: the frame dimensions, the frame-rate ranges it supports
// and its native pixel format. A device's formats are compared by identity (the same object).
//
// Immutable; any thread. Shared as std::shared_ptr<const CaptureDeviceFormat>.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/CameraTypes.h"
#include "platform/Export.h"

namespace platform {

class DHKIT_EXPORT CaptureDeviceFormat {
 public:
  CaptureDeviceFormat(VideoDimensions dimensions, std::vector<FrameRateRange> ranges,
                      uint32_t mediaSubType = kPixelFormat420YpCbCr8BiPlanarFullRange);
  // A format of `width` x `height` offering whole rates from `minRate` to `maxRate`.
  static std::shared_ptr<const CaptureDeviceFormat> create(int32_t width, int32_t height,
                                                           int32_t minRate = 1,
                                                           int32_t maxRate = 30);

  VideoDimensions dimensions() const { return dimensions_; }
  const std::vector<FrameRateRange>& videoSupportedFrameRateRanges() const { return ranges_; }
  uint32_t mediaSubType() const { return mediaSubType_; }
  // True when some range holds `duration` (any valid duration when the format lists none).
  bool supportsFrameDuration(const MediaTime& duration) const;

  // "<CaptureDeviceFormat 640x480 1-30 fps>"
  std::string description() const;

 private:
  VideoDimensions dimensions_;
  std::vector<FrameRateRange> ranges_;
  uint32_t mediaSubType_;
};

}  // namespace platform
