/*
 * Captures camera frames and passes them to an RTC sink and a local observer. Starting builds a
 * session with an input and an output, picks the device format nearest the wanted size, caps the
 * frame rate and runs the session; frames then arrive on a serial queue, are checked, stamped with
 * a running number and handed on. A recursive lifecycle lock keeps starts and stops apart, while a
 * second lock, held briefly, guards the pointers the frame queue and the callers share. Starting
 * does nothing until capture has been enabled. Sink and observer are held weakly, so their owners
 * must keep them alive.
 */
#include "core/capture/DHExternalCameraVideoCapture.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/util/DHLogger.h"

namespace tavelin {
namespace {

constexpr const char* kFrameQueueLabel = "unity.korvurtc.avfoundationvideocapturer.video";

// A serial queue that may be released from one of its own tasks (the last owner of the capture
// can let go while a frame is being handled): the queue joins its thread when destroyed, so
// that destruction is handed to another thread.
std::shared_ptr<platform::SerialQueue> makeFrameQueue() {
  // The deleter travels with the pointer, so whichever owner lets go last runs the thread check
  // below. A queue deleted on its own thread would have to join itself.
  return std::shared_ptr<platform::SerialQueue>(new platform::SerialQueue(kFrameQueueLabel),
                                                [](platform::SerialQueue* queue) {
                                                  if (queue->isCurrent()) {
                                                    std::thread([queue] { delete queue; }).detach();
                                                  } else {
                                                    delete queue;
                                                  }
                                                });
}

// The minimum frame duration that caps `format` at `fps`: 1/fps where the format supports it,
// else the nearest duration the format's fastest range allows (a format that cannot reach
// `fps` runs at its fastest rate, one that cannot go as slow at its slowest).
std::optional<platform::MediaTime> frameDurationFor(const platform::CaptureDeviceFormat* format,
                                                    int32_t fps) {
  // An absent result tells startLocked() to leave the device's frame duration as it is.
  if (fps <= 0) return std::nullopt;
  const auto wanted = platform::MediaTime::make(1, fps);
  if (!format || format->supportsFrameDuration(wanted)) return wanted;
  const auto& ranges = format->videoSupportedFrameRateRanges();
  const auto fastest = std::max_element(ranges.begin(), ranges.end(), [](auto& a, auto& b) {
    return a.maxFrameRate < b.maxFrameRate;
  });
  // Durations run opposite to rates. With a fastest range of 2 to 30 fps, a wish for 60 gives 1/60
  // s, shorter than 1/30, so 1/30 is returned; a wish for 1 gives 1 s, which is not shorter, so
  // the range's longest duration, 1/2 s, is returned.
  if (wanted.compare(fastest->minFrameDuration) < 0) return fastest->minFrameDuration;
  return fastest->maxFrameDuration;
}

nlohmann::json userInfoJson(const platform::CameraError& error) {
  nlohmann::json info = nlohmann::json::object();
  for (const auto& [key, value] : error.userInfo) info[key] = value;
  return info;
}

}  // namespace

std::shared_ptr<DHExternalCameraVideoCapture> DHExternalCameraVideoCapture::initWithFps(
    int32_t fps, std::shared_ptr<DHLocalVideoObserverDelegate> delegate) {
  // The shared pointer becomes a weak one in the constructor, so passing a temporary observer
  // leaves the capture without one.
  return std::make_shared<DHExternalCameraVideoCapture>(fps, delegate);
}

DHExternalCameraVideoCapture::DHExternalCameraVideoCapture(
    int32_t fps, std::weak_ptr<DHLocalVideoObserverDelegate> delegate)
    : fps_(fps), delegate_(std::move(delegate)) {}

DHExternalCameraVideoCapture::~DHExternalCameraVideoCapture() = default;

void DHExternalCameraVideoCapture::setEnable(bool enable) {
  DHLogger::log("CAMERA-external camera video capture enable: %d", enable);
  // The flag must be stored before allocatAndStart(), which returns at once while it is false.
  enable_.store(enable);
  if (enable) {
    allocatAndStart();
  } else {
    korvu_stopAndDeAllocate();
  }
}

void DHExternalCameraVideoCapture::korvu_allocateAndStart(
    std::shared_ptr<korvu::KorvuVideoCaptureClientDelegate> client) {
  DHLogger::log("CAMERA-external start");
  // While capture is disabled this starts nothing, yet the client is still stored below, so a
  // later setEnable(true) feeds it. Frames that arrive before the client is stored go to the
  // observer alone.
  allocatAndStart();
  std::lock_guard<std::mutex> lock(mutex_);
  rtcVideoDelegate_ = client;
}

void DHExternalCameraVideoCapture::korvu_stopAndDeAllocate() {
  DHLogger::log("CAMERA-external stop and destroy");
  std::lock_guard<std::recursive_mutex> lifecycle(lifecycleMutex_);
  stopLocked();
}

// Neither this nor korvu_stopCapture() touches the camera; both just return -1. The allocate and
// deallocate pair does the starting and stopping.
int32_t DHExternalCameraVideoCapture::korvu_startCapture() { return -1; }

int32_t DHExternalCameraVideoCapture::korvu_stopCapture() { return -1; }

void DHExternalCameraVideoCapture::allocatAndStart() {
  if (!enable_.load()) return;
  std::lock_guard<std::recursive_mutex> lifecycle(lifecycleMutex_);
  startLocked();
}

// The caller holds lifecycleMutex_. The front camera is requested at every start, but
// avCaptureDevice() searches by position only when no device is cached, so a device set beforehand
// is the one used.
void DHExternalCameraVideoCapture::startLocked() {
  DHLogger::log("CAMERA-ExternalCameraVideoCapture allocatAndStart");
  usingFrontCamera_.store(true);
  auto device = avCaptureDevice();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    currentDevice_ = device;
  }
  // Needs currentDevice_ to be set already, because the input is made from it. The new session
  // replaces any earlier one.
  setupCaptureSession();
  auto session = captureSession();

  platform::CameraError error;
  // The device must be locked before its format and frame duration are changed. Without a device,
  // or without the lock, the session stays configured but is not started.
  if (!device || !device->lockForConfiguration(&error)) {
    std::optional<nlohmann::json> detail;
    if (device) detail = userInfoJson(error);
    DHLogger::error("CAMERA-Failed to lock device %@. Error: %@", device, detail);
    return;
  }
  auto format = selectFormatForDevice();
  if (format) device->setActiveFormat(format);
  // The duration is computed from the active format, so the chosen format has to be applied first;
  // otherwise the cap would be fitted to the ranges of the previous one.
  if (auto duration = frameDurationFor(device->activeFormat().get(), fps_)) {
    device->setActiveVideoMinFrameDuration(*duration);
  }
  session->startRunning();
  device->unlockForConfiguration();
}

// The caller holds lifecycleMutex_. The session is taken out under mutex_ but stopped after that
// lock is released, since the frame queue needs mutex_ to reach the sink. A repeated stop finds no
// session and returns. The cached device and the frame count survive, so a restart reuses the
// camera and its timestamps carry on.
void DHExternalCameraVideoCapture::stopLocked() {
  std::shared_ptr<platform::CaptureSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    currentDevice_.reset();
    session = std::move(captureSession_);
    captureSession_.reset();
  }
  if (!session) return;
  for (const auto& input : session->inputs()) session->removeInput(input);
  session->stopRunning();
}

bool DHExternalCameraVideoCapture::setupCaptureSession() {
  auto session = platform::CaptureSession::create();
  // Stored before the two setup steps below, which fetch the session through captureSession().
  setCaptureSession(session);
  // With this preset the session follows the device's active format, so the one startLocked()
  // selects is not overridden.
  session->setSessionPreset(platform::CaptureSessionPreset::InputPriority);
  // Together with the next call, this keeps the capture session from using or reconfiguring the
  // app's audio session.
  session->setUsesApplicationAudioSession(false);
  session->setAutomaticallyConfiguresApplicationAudioSession(false);
  setupVideoDataInput();
  setupVideoDataOutput();
  // The observer sees the session after input and output have been tried, but before orientation
  // and mirroring are set and before it runs. The lifecycle lock is held during this call.
  if (auto observer = delegate_.lock()) observer->onCaptureSessionSetup(session);

  auto output = videoDataOutput();
  // A connection exists only once a matching input and output are both in the session, so it is
  // looked up last. It is null if either could not be added, and the steps below are then skipped.
  auto connection =
      output ? output->connectionWithMediaType(platform::CaptureMediaType::Video) : nullptr;
  setVideoConnection(connection);
  if (connection && connection->isVideoOrientationSupported()) {
    connection->setVideoOrientation(platform::CaptureVideoOrientation::Portrait);
    videoOrientation_.store(static_cast<int64_t>(platform::CaptureVideoOrientation::Portrait));
  }
  if (connection && connection->isVideoMirroringSupported()) connection->setVideoMirrored(true);
  return true;
}

void DHExternalCameraVideoCapture::setupVideoDataInput() {
  auto session = captureSession();
  platform::CameraError error;
  auto input = platform::CaptureDeviceInput::deviceInputWithDevice(currentDevice(), &error);
  if (!input) {
    DHLogger::error("CAMERA-Failed to create front camera input: %@", error.description);
    return;
  }
  if (!session->canAddInput(input)) {
    DHLogger::error("CAMERA-Cannot add camera as an input to the session.");
    return;
  }
  session->addInput(input);
}

void DHExternalCameraVideoCapture::setupVideoDataOutput() {
  auto session = captureSession();
  auto output = platform::CaptureVideoDataOutput::create();
  // BGRA is requested only if the output lists it; otherwise the output keeps its own pixel
  // format.
  for (uint32_t format : output->availableVideoCVPixelFormatTypes()) {
    if (format == platform::kPixelFormat32BGRA) {
      output->setVideoPixelFormat(format);
      break;
    }
  }
  // Late frames wait for the queue instead of being discarded, so slow work in the sink or the
  // observer delays the frames behind it.
  output->setAlwaysDiscardsLateVideoFrames(false);
  // The weak pointer lets the capture be destroyed while the output still exists. It is empty
  // unless a shared_ptr owns this object, as initWithFps() arranges.
  output->setSampleBufferDelegate(weak_from_this(), frameQueue());
  setVideoDataOutput(output);
  if (session->canAddOutput(output)) {
    session->addOutput(output);
  } else {
    DHLogger::error("CAMERA-Video data output unsupported.");
  }
}

std::shared_ptr<const platform::CaptureDeviceFormat>
DHExternalCameraVideoCapture::selectFormatForDevice() const {
  auto device = currentDevice();
  if (!device) return nullptr;
  const int64_t width = width_.load();
  const int64_t height = height_.load();
  // 64-bit distances: no overflow, whatever sizes a device reports.
  int64_t bestDistance = std::numeric_limits<int64_t>::max();
  std::shared_ptr<const platform::CaptureDeviceFormat> chosen;
  for (const auto& format : device->formats()) {
    const auto size = format->dimensions();
    // The score is the sum of the width and height differences. For a target of 1280x720,
    // 1920x1080 scores 640 + 360 = 1000 and 640x480 scores 640 + 240 = 880, so the smaller format
    // wins. On a tie the format listed first stays.
    const int64_t distance = std::llabs(width - size.width) + std::llabs(height - size.height);
    if (distance < bestDistance) {
      bestDistance = distance;
      chosen = format;
    }
  }
  return chosen;
}

// Runs on the serial frame queue, one frame at a time, which is why a separate load and store of
// frameCount_ lose no count.
void DHExternalCameraVideoCapture::captureOutputDidOutputSampleBuffer(
    const std::shared_ptr<const platform::SampleBuffer>& sampleBuffer) {
  if (!sampleBuffer || sampleBuffer->numSamples() != 1 || !sampleBuffer->isValid() ||
      !sampleBuffer->dataIsReady()) {
    return;
  }
  const auto& pixelBuffer = sampleBuffer->imageBuffer();
  if (!pixelBuffer) return;
  // The sink takes an image that shares the frame's pixels; a frame whose pixels do not match
  // its geometry is skipped like any other malformed buffer.
  auto image = pixelBuffer->image();
  if (!image) return;

  const uint64_t count = frameCount_.load();
  // Time is the frame number over fps_, not the capture clock: at 15 fps, frame 45 is stamped
  // 45/15 = 3 seconds. Skipped and dropped frames do not advance it, while a frame that finds no
  // sink does.
  const korvu::KorvuMediaTime presentationTimeStamp{static_cast<int64_t>(count), fps_};
  if (auto sink = rtcVideoDelegate()) sink->onIncomingCapturedData(*image, presentationTimeStamp);
  if (auto observer = delegate_.lock()) observer->onLocalVideoArrival(*pixelBuffer);
  frameCount_.store(count + 1);
}

void DHExternalCameraVideoCapture::captureOutputDidDropSampleBuffer(
    const std::shared_ptr<const platform::SampleBuffer>&) {
  DHLogger::error("CAMERA-Dropped sample buffer.");
}

std::shared_ptr<platform::CaptureDevice> DHExternalCameraVideoCapture::avCaptureDevice() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (avCaptureDevice_) return avCaptureDevice_;
  }
  // The search runs without the lock, so two threads may both get here. The second check below
  // keeps whichever device was stored first, and both callers receive that one.
  auto device =
      findDeviceWithPosition(usingFrontCamera_.load() ? platform::CaptureDevicePosition::Front
                                                      : platform::CaptureDevicePosition::Back);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!avCaptureDevice_) avCaptureDevice_ = std::move(device);
  return avCaptureDevice_;
}

void DHExternalCameraVideoCapture::setAvCaptureDevice(
    std::shared_ptr<platform::CaptureDevice> device) {
  std::lock_guard<std::mutex> lock(mutex_);
  avCaptureDevice_ = std::move(device);
}

std::shared_ptr<platform::CaptureDevice> DHExternalCameraVideoCapture::findDeviceWithPosition(
    platform::CaptureDevicePosition position) {
  const auto devices = platform::CaptureDevice::videoDevices();
  for (const auto& device : devices) {
    if (device && device->position() == position) return device;
  }
  // No camera at the wanted position: fall back to the first one listed, whatever its position, or
  // null if there is none.
  return devices.empty() ? nullptr : devices.front();
}

std::shared_ptr<platform::SerialQueue> DHExternalCameraVideoCapture::frameQueue() {
  // Made once on first use and kept across restarts, so frames of an old and a new session are
  // still handled in series.
  std::call_once(frameQueueOnce_, [this] { frameQueue_ = makeFrameQueue(); });
  return frameQueue_;
}

// Like the getters below, this returns a copy of the pointer made under the lock, so the object
// stays alive for the caller even if a stop clears the member meanwhile.
std::shared_ptr<platform::CaptureDevice> DHExternalCameraVideoCapture::currentDevice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentDevice_;
}

std::shared_ptr<platform::CaptureSession> DHExternalCameraVideoCapture::captureSession() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return captureSession_;
}

void DHExternalCameraVideoCapture::setCaptureSession(
    std::shared_ptr<platform::CaptureSession> session) {
  std::shared_ptr<platform::CaptureSession> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(captureSession_, std::move(session));
  }
  // `previous` is released here, outside the lock: its destructor stops its camera.
}

std::shared_ptr<platform::CaptureConnection> DHExternalCameraVideoCapture::videoConnection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoConnection_;
}

void DHExternalCameraVideoCapture::setVideoConnection(
    std::shared_ptr<platform::CaptureConnection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  videoConnection_ = std::move(connection);
}

std::shared_ptr<platform::CaptureVideoDataOutput> DHExternalCameraVideoCapture::videoDataOutput()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoDataOutput_;
}

void DHExternalCameraVideoCapture::setVideoDataOutput(
    std::shared_ptr<platform::CaptureVideoDataOutput> output) {
  std::lock_guard<std::mutex> lock(mutex_);
  videoDataOutput_ = std::move(output);
}

std::shared_ptr<korvu::KorvuVideoCaptureClientDelegate>
DHExternalCameraVideoCapture::rtcVideoDelegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The strong pointer keeps the sink alive during the frame call; it is null before a client is
  // set and after the client is gone.
  return rtcVideoDelegate_.lock();
}

}  // namespace tavelin
