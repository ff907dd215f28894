// One captured media sample as a video data output hands it to its listener: the number of
// samples it holds, whether it is valid and its data ready, its image (pixel) buffer and its
// presentation time. A camera delivers one valid, ready sample with an image; tests build the
// other forms (several samples, invalid, not ready, without an image) with the constructor.
//
// Immutable; any thread. Shared as std::shared_ptr<const SampleBuffer>.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/CameraTypes.h"
#include "platform/Export.h"
#include "platform/PixelBuffer.h"

namespace platform {

class DHKIT_EXPORT SampleBuffer {
 public:
  SampleBuffer(std::shared_ptr<const PixelBuffer> imageBuffer, MediaTime presentationTimeStamp,
               int64_t numSamples = 1, bool valid = true, bool dataReady = true);
  // A well-formed frame: one valid, ready sample carrying `imageBuffer`.
  static std::shared_ptr<const SampleBuffer> create(std::shared_ptr<const PixelBuffer> imageBuffer,
                                                    MediaTime presentationTimeStamp);

  int64_t numSamples() const { return numSamples_; }
  bool isValid() const { return valid_; }
  bool dataIsReady() const { return dataReady_; }
  // Null for a sample without an image.
  const std::shared_ptr<const PixelBuffer>& imageBuffer() const { return imageBuffer_; }
  MediaTime presentationTimeStamp() const { return presentationTimeStamp_; }

  std::string description() const;

 private:
  std::shared_ptr<const PixelBuffer> imageBuffer_;
  MediaTime presentationTimeStamp_;
  int64_t numSamples_;
  bool valid_;
  bool dataReady_;
};

}  // namespace platform
