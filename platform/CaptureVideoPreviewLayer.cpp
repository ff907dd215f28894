/*
 * Creates the preview layer around its session and passes a changed gravity up the layer tree with
 * didChange(); an equal value notifies nobody, and a missing session prints as "(null)".
 */
#include "platform/CaptureVideoPreviewLayer.h"

namespace platform {

std::shared_ptr<CaptureVideoPreviewLayer> CaptureVideoPreviewLayer::create(
    std::shared_ptr<CaptureSession> session) {
  return std::make_shared<CaptureVideoPreviewLayer>(std::move(session));
}

void CaptureVideoPreviewLayer::setVideoGravity(VideoGravity gravity) {
  if (gravity_ == gravity) return;
  gravity_ = gravity;
  didChange();
}

std::string CaptureVideoPreviewLayer::description() const {
  return "<CaptureVideoPreviewLayer " + (session_ ? session_->description() : "(null)") + ">";
}

}  // namespace platform
