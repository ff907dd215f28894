// The frame listener of a CaptureVideoDataOutput. Both callbacks run on the serial queue given
// with the listener, one at a time, in capture order. The sample is valid during the call and
// may be kept (it is shared, never recycled under the holder).
#pragma once

#include <memory>

#include "platform/Export.h"
#include "platform/SampleBuffer.h"

namespace platform {

class DHKIT_EXPORT CaptureVideoDataOutputSampleBufferDelegate {
 public:
  virtual ~CaptureVideoDataOutputSampleBufferDelegate() = default;
  virtual void captureOutputDidOutputSampleBuffer(
      const std::shared_ptr<const SampleBuffer>& sampleBuffer) = 0;
  // A frame the output or the device had to drop.
  virtual void captureOutputDidDropSampleBuffer(
      const std::shared_ptr<const SampleBuffer>& sampleBuffer) {
    (void)sampleBuffer;
  }
};

}  // namespace platform
