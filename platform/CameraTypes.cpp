/*
 * Does the arithmetic behind rational times and frame-rate ranges: rates are turned into
 * durations, and durations are compared exactly, without floating point.
 */
#include "platform/CameraTypes.h"

namespace platform {

int MediaTime::compare(const MediaTime& other) const {
  if (!isValid() || !other.isValid()) {
    if (*this == other) return 0;
    return isValid() ? -1 : 1;  // invalid times sort last
  }
  // a/b against c/d as a*d against c*b; 128-bit so no product overflows.
  const __int128 left = static_cast<__int128>(value) * other.timescale;
  // Both timescales are positive here, so cross-multiplying keeps the order: 1/30 against 1/25
  // gives 25 < 30, hence -1.
  const __int128 right = static_cast<__int128>(other.value) * timescale;
  return left < right ? -1 : (left > right ? 1 : 0);
}

std::string MediaTime::description() const {
  if (!isValid()) return "invalid";
  return std::to_string(value) + "/" + std::to_string(timescale);
}

FrameRateRange FrameRateRange::make(int32_t minRate, int32_t maxRate) {
  FrameRateRange range;
  range.minFrameRate = minRate;
  range.maxFrameRate = maxRate;
  // The fastest rate gives the shortest duration, so rates 1 to 30 give 1/30 to 1/1. A rate of 0
  // or less leaves an invalid duration, and containsDuration() then rejects everything.
  range.minFrameDuration = maxRate > 0 ? MediaTime::make(1, maxRate) : MediaTime::invalid();
  range.maxFrameDuration = minRate > 0 ? MediaTime::make(1, minRate) : MediaTime::invalid();
  return range;
}

bool FrameRateRange::containsDuration(const MediaTime& duration) const {
  return duration.isValid() && minFrameDuration.isValid() && maxFrameDuration.isValid() &&
         duration.compare(minFrameDuration) >= 0 && duration.compare(maxFrameDuration) <= 0;
}

}  // namespace platform
