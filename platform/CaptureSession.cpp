/*
 * Connects one camera to its outputs and controls when that camera streams. startRunning() hands
 * the device a handler that passes each frame to the Router, which delivers it to the outputs;
 * stopStream() ends that stream for stopRunning(), removeInput() and the destructor. runMutex_ is
 * taken before mutex_ and held through a whole start or stop, while mutex_ covers only short reads
 * and writes of the fields. Frames use the Router's own mutex and never wait for either.
 */
#include "platform/CaptureSession.h"

#include <algorithm>

#include "platform/Camera.h"

namespace platform {

// The part of the session that the device's frame handler shares. It refers to outputs weakly, so
// it does not keep them alive, and an output that is gone is skipped.
struct CaptureSession::Router {
  std::mutex mutex;
  std::vector<std::weak_ptr<CaptureVideoDataOutput>> outputs;

  void route(const std::shared_ptr<const SampleBuffer>& sample, bool dropped) {
    std::vector<std::weak_ptr<CaptureVideoDataOutput>> targets;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Delivery works on a copy, so the mutex is free while outputs run and addOutput() is not
      // held up by a frame.
      targets = outputs;
    }
    for (const auto& weak : targets) {
      if (auto output = weak.lock()) output->deliver(sample, dropped);
    }
  }
};

std::shared_ptr<CaptureSession> CaptureSession::create() {
  return std::make_shared<CaptureSession>(Camera::shared());
}

CaptureSession::CaptureSession(std::shared_ptr<Camera> backend)
    : backend_(std::move(backend)), router_(std::make_shared<Router>()) {}

CaptureSession::~CaptureSession() { stopStream(); }

CaptureSessionPreset CaptureSession::sessionPreset() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return preset_;
}
void CaptureSession::setSessionPreset(CaptureSessionPreset preset) {
  std::lock_guard<std::mutex> lock(mutex_);
  preset_ = preset;
}
bool CaptureSession::usesApplicationAudioSession() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return usesAppAudio_;
}
void CaptureSession::setUsesApplicationAudioSession(bool uses) {
  std::lock_guard<std::mutex> lock(mutex_);
  usesAppAudio_ = uses;
}
bool CaptureSession::automaticallyConfiguresApplicationAudioSession() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuresAppAudio_;
}
void CaptureSession::setAutomaticallyConfiguresApplicationAudioSession(bool configures) {
  std::lock_guard<std::mutex> lock(mutex_);
  configuresAppAudio_ = configures;
}

std::vector<std::shared_ptr<CaptureDeviceInput>> CaptureSession::inputs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inputs_;
}

bool CaptureSession::canAddInput(const std::shared_ptr<CaptureDeviceInput>& input) const {
  if (!input || !input->device()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!inputs_.empty()) return false;  // one camera per session
  }
  // The backend is asked after mutex_ is released; a backend that reads this session's state would
  // otherwise deadlock, as the mutex is not recursive.
  return !backend_ || backend_->acceptsInput(*input);
}

void CaptureSession::addInput(std::shared_ptr<CaptureDeviceInput> input) {
  if (!canAddInput(input)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  inputs_.push_back(std::move(input));
}

void CaptureSession::removeInput(const std::shared_ptr<CaptureDeviceInput>& input) {
  std::lock_guard<std::mutex> run(runMutex_);
  bool streamsFromIt = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(inputs_.begin(), inputs_.end(), input);
    if (it == inputs_.end()) return;
    // Noted before the erase, which invalidates the iterator. The stream itself is stopped further
    // down, once mutex_ is free, because stopStream() locks it again.
    streamsFromIt = streamingDevice_ && (*it)->device() == streamingDevice_;
    inputs_.erase(it);
  }
  if (streamsFromIt) stopStream();
}

std::vector<std::shared_ptr<CaptureVideoDataOutput>> CaptureSession::outputs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputs_;
}

bool CaptureSession::canAddOutput(const std::shared_ptr<CaptureVideoDataOutput>& output) const {
  if (!output) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(outputs_.begin(), outputs_.end(), output) != outputs_.end()) return false;
  }
  return !backend_ || backend_->acceptsOutput(*output);
}

void CaptureSession::addOutput(std::shared_ptr<CaptureVideoDataOutput> output) {
  if (!canAddOutput(output)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.push_back(output);
  }
  {
    std::lock_guard<std::mutex> lock(router_->mutex);
    router_->outputs.push_back(output);
  }
  // Called with no lock held, since attach() takes the output's own mutex. shared_from_this()
  // needs the session to be owned by a shared_ptr and throws std::bad_weak_ptr otherwise.
  output->attach(shared_from_this());
}

std::shared_ptr<CaptureDevice> CaptureSession::videoDevice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inputs_.empty() ? nullptr : inputs_.front()->device();
}

void CaptureSession::startRunning() {
  std::lock_guard<std::mutex> run(runMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second start returns here, so the device is not asked to stream again and the stored token
    // stays valid.
    if (running_) return;
    running_ = true;
  }
  auto device = videoDevice();
  if (!device) return;
  const uint64_t token =
      device->startStreaming([router = router_](const std::shared_ptr<const SampleBuffer>& sample,
                                                bool dropped) { router->route(sample, dropped); });
  // runMutex_ is still held, so a stopRunning() on another thread waits until device and token are
  // stored. Without that it could find no streaming device and leave the camera on.
  std::lock_guard<std::mutex> lock(mutex_);
  streamingDevice_ = std::move(device);
  streamToken_ = token;
}

void CaptureSession::stopRunning() {
  std::lock_guard<std::mutex> run(runMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    running_ = false;
  }
  stopStream();
}

bool CaptureSession::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void CaptureSession::stopStream() {
  std::shared_ptr<CaptureDevice> device;
  uint64_t token;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the device out under the lock means a repeated call finds null and does nothing, so
    // each stream is stopped once.
    device = std::move(streamingDevice_);
    streamingDevice_.reset();
    token = streamToken_;
  }
  // This call can wait for a last frame, so it runs without mutex_ and other threads can still
  // read the session meanwhile.
  if (device) device->stopStreaming(token);
}

std::string CaptureSession::description() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::string("<CaptureSession ") + (running_ ? "running" : "stopped") + " inputs " +
         std::to_string(inputs_.size()) + " outputs " + std::to_string(outputs_.size()) + ">";
}

}  // namespace platform
