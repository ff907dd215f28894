// A layer that shows a capture session's camera picture, fitted by its video gravity.
//
// Main thread only, like every layer. Holds its session strongly.
#pragma once

#include <memory>
#include <string>

#include "platform/CameraTypes.h"
#include "platform/CaptureSession.h"
#include "platform/Export.h"
#include "platform/Layer.h"

namespace platform {

class DHKIT_EXPORT CaptureVideoPreviewLayer : public Layer {
 public:
  static std::shared_ptr<CaptureVideoPreviewLayer> create(std::shared_ptr<CaptureSession> session);
  explicit CaptureVideoPreviewLayer(std::shared_ptr<CaptureSession> session)
      : session_(std::move(session)) {}

  const std::shared_ptr<CaptureSession>& session() const { return session_; }
  VideoGravity videoGravity() const { return gravity_; }
  void setVideoGravity(VideoGravity gravity);

  std::string description() const override;

 private:
  std::shared_ptr<CaptureSession> session_;
  VideoGravity gravity_ = VideoGravity::ResizeAspect;
};

}  // namespace platform
