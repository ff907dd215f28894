// Value types of the camera platform: rational media times, device positions, orientations,
// presets, format dimensions and frame-rate ranges, pixel format codes and the error a camera
// operation reports.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/Export.h"

namespace platform {

// A rational time: value / timescale seconds. A timescale of 0 (or below) marks an invalid time.
struct DHKIT_EXPORT MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;

  static constexpr MediaTime make(int64_t value, int32_t timescale) { return {value, timescale}; }
  static constexpr MediaTime invalid() { return {}; }
  constexpr bool isValid() const { return timescale > 0; }
  double seconds() const { return isValid() ? static_cast<double>(value) / timescale : 0.0; }
  // Compares the times themselves (1/30 equals 2/60); invalid times compare by their fields.
  int compare(const MediaTime& other) const;
  bool operator==(const MediaTime&) const = default;
  // "1/30"
  std::string description() const;
};

// Where a capture device sits, numbered as the platform numbers it.
enum class CaptureDevicePosition : int64_t { Unspecified = 0, Back = 1, Front = 2 };

// Orientation of the frames a connection delivers, numbered as the platform numbers it.
enum class CaptureVideoOrientation : int64_t {
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeRight = 3,
  LandscapeLeft = 4,
};

// How a capture session chooses its size and rate. InputPriority: the device's active format
// decides, the session leaves it alone.
enum class CaptureSessionPreset { High, Medium, Low, VGA640x480, HD1280x720, InputPriority };

// How a preview fits the frames into its bounds.
enum class VideoGravity { Resize, ResizeAspect, ResizeAspectFill };

struct DHKIT_EXPORT VideoDimensions {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const VideoDimensions&) const = default;
};

// One range of frame rates a format supports. minFrameDuration = 1 / maxFrameRate.
struct DHKIT_EXPORT FrameRateRange {
  double minFrameRate = 0;
  double maxFrameRate = 0;
  MediaTime minFrameDuration;
  MediaTime maxFrameDuration;

  // The range of whole rates [minRate, maxRate] with its durations.
  static FrameRateRange make(int32_t minRate, int32_t maxRate);
  // True when `duration` lies within [minFrameDuration, maxFrameDuration].
  bool containsDuration(const MediaTime& duration) const;
};

// Four-character pixel format codes.
constexpr uint32_t kPixelFormat32BGRA = 0x42475241;                        // 'BGRA'
constexpr uint32_t kPixelFormat420YpCbCr8BiPlanarVideoRange = 0x34323076;  // '420v'
constexpr uint32_t kPixelFormat420YpCbCr8BiPlanarFullRange = 0x34323066;   // '420f'

// What a failed camera operation reports: a description and a detail map.
struct DHKIT_EXPORT CameraError {
  std::string description;
  std::map<std::string, std::string> userInfo;
};

}  // namespace platform
