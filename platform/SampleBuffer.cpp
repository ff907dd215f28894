/*
 * Fills a media sample once, at construction, and renders it as one line of text; create() relies
 * on the constructor's defaults for a single valid, ready sample.
 */
#include "platform/SampleBuffer.h"

namespace platform {

SampleBuffer::SampleBuffer(std::shared_ptr<const PixelBuffer> imageBuffer,
                           MediaTime presentationTimeStamp, int64_t numSamples, bool valid,
                           bool dataReady)
    : imageBuffer_(std::move(imageBuffer)),
      presentationTimeStamp_(presentationTimeStamp),
      numSamples_(numSamples),
      valid_(valid),
      dataReady_(dataReady) {}

std::shared_ptr<const SampleBuffer> SampleBuffer::create(
    std::shared_ptr<const PixelBuffer> imageBuffer, MediaTime presentationTimeStamp) {
  return std::make_shared<const SampleBuffer>(std::move(imageBuffer), presentationTimeStamp);
}

std::string SampleBuffer::description() const {
  // Only departures from the normal state are spelled out: two invalid samples without an image
  // start "SampleBuffer samples 2 invalid pts" and end with "no-image".
  return "<SampleBuffer samples " + std::to_string(numSamples_) + (valid_ ? "" : " invalid") +
         (dataReady_ ? "" : " not-ready") + " pts " + presentationTimeStamp_.description() + " " +
         (imageBuffer_ ? imageBuffer_->description() : std::string("no-image")) + ">";
}

}  // namespace platform
