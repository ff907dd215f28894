// A camera capture session: connects one camera input to video data outputs and runs the
// camera while it is running. Built, then started:
//
//   auto session = CaptureSession::create();
//   session->setSessionPreset(CaptureSessionPreset::InputPriority);
//   if (session->canAddInput(input)) session->addInput(input);
//   if (session->canAddOutput(output)) session->addOutput(output);
//   session->startRunning();     // frames flow to the output's listener on its queue
//   session->stopRunning();
//
// The session never touches the app's audio session when usesApplicationAudioSession() and
// automaticallyConfiguresApplicationAudioSession() are off (it has no audio input either way
// here). A session that is released stops its camera.
//
// Any thread; the fields are guarded by a mutex. Owned by std::shared_ptr; it holds its inputs
// and outputs strongly. Asks the Camera backend that was installed when it was created whether
// an input or output may be added.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CameraTypes.h"
#include "platform/CaptureDeviceInput.h"
#include "platform/CaptureVideoDataOutput.h"
#include "platform/Export.h"

namespace platform {

class Camera;

class DHKIT_EXPORT CaptureSession : public std::enable_shared_from_this<CaptureSession> {
 public:
  static std::shared_ptr<CaptureSession> create();
  explicit CaptureSession(std::shared_ptr<Camera> backend);
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  CaptureSessionPreset sessionPreset() const;
  void setSessionPreset(CaptureSessionPreset preset);
  bool usesApplicationAudioSession() const;
  void setUsesApplicationAudioSession(bool uses);
  bool automaticallyConfiguresApplicationAudioSession() const;
  void setAutomaticallyConfiguresApplicationAudioSession(bool configures);

  std::vector<std::shared_ptr<CaptureDeviceInput>> inputs() const;
  // False for a null input, one already added, a second camera, or one the backend refuses.
  bool canAddInput(const std::shared_ptr<CaptureDeviceInput>& input) const;
  // Adds when canAddInput(); otherwise ignored.
  void addInput(std::shared_ptr<CaptureDeviceInput> input);
  void removeInput(const std::shared_ptr<CaptureDeviceInput>& input);

  std::vector<std::shared_ptr<CaptureVideoDataOutput>> outputs() const;
  bool canAddOutput(const std::shared_ptr<CaptureVideoDataOutput>& output) const;
  void addOutput(std::shared_ptr<CaptureVideoDataOutput> output);

  // The camera of the first input, if any.
  std::shared_ptr<CaptureDevice> videoDevice() const;

  // Starts the camera of the input (if any) and routes its frames to the outputs. Stopping
  // returns once no further frame reaches the outputs (frames already posted to a listener's
  // queue are still delivered there).
  void startRunning();
  void stopRunning();
  bool isRunning() const;

  std::string description() const;

 private:
  struct Router;
  void stopStream();

  const std::shared_ptr<Camera> backend_;
  // Serialises start, stop and input removal; never held by the frame path.
  std::mutex runMutex_;
  mutable std::mutex mutex_;
  CaptureSessionPreset preset_ = CaptureSessionPreset::High;
  bool usesAppAudio_ = true;
  bool configuresAppAudio_ = true;
  std::vector<std::shared_ptr<CaptureDeviceInput>> inputs_;
  std::vector<std::shared_ptr<CaptureVideoDataOutput>> outputs_;
  bool running_ = false;
  std::shared_ptr<CaptureDevice> streamingDevice_;
  uint64_t streamToken_ = 0;
  // The outputs the camera's frames go to; shared with the device's frame handler.
  std::shared_ptr<Router> router_;
};

}  // namespace platform
