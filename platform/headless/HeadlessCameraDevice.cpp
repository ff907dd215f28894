/*
 * Simulates a camera that turns numbered pattern images into sample buffers and passes them to the
 * handler given to startStreaming(). In real-time pacing a thread running pace() makes and emits
 * the frames; otherwise the caller does so through deliverFrames(). Both paths go through
 * makeNextFrame() and emit(). The state is guarded by mutex_, while emitMutex_ serialises the
 * handler calls and is taken before mutex_ when both are needed. Changing the active format or
 * frame durations needs lockForConfiguration() first, but the test switches do not.
 */
#include "platform/headless/HeadlessCameraDevice.h"

#include <algorithm>

namespace platform {

std::shared_ptr<HeadlessCameraDevice> HeadlessCameraDevice::create(std::string uniqueID,
                                                                   std::string name,
                                                                   CaptureDevicePosition position,
                                                                   Formats formats) {
  return std::make_shared<HeadlessCameraDevice>(std::move(uniqueID), std::move(name), position,
                                                std::move(formats));
}

HeadlessCameraDevice::HeadlessCameraDevice(std::string uniqueID, std::string name,
                                           CaptureDevicePosition position, Formats formats)
    : uniqueID_(std::move(uniqueID)), name_(std::move(name)), position_(position) {
  setFormats(std::move(formats));
}

HeadlessCameraDevice::~HeadlessCameraDevice() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The pacer thread uses this object, so it has to be joined before the members go away. Clearing
  // the handler first means a frame it is still making finds nobody to deliver to.
  handler_ = nullptr;
  stopPacer(lock);
}

HeadlessCameraDevice::Formats HeadlessCameraDevice::defaultFormats() {
  return {CaptureDeviceFormat::create(640, 480), CaptureDeviceFormat::create(1280, 720),
          CaptureDeviceFormat::create(1920, 1080)};
}

std::array<uint8_t, 4> HeadlessCameraDevice::patternPixel(uint64_t frame, int x, int y) {
  // The narrowing casts keep the low 8 bits, so values wrap at 256. Frame 3 at (10, 20) gives blue
  // 10 + 12 = 22, green 20 + 6 = 26, red 3; frame 300 has red 44.
  return {static_cast<uint8_t>(x + frame * 4), static_cast<uint8_t>(y + frame * 2),
          static_cast<uint8_t>(frame), 0xFF};
}

std::shared_ptr<const PixelBuffer> HeadlessCameraDevice::makePatternFrame(uint64_t frame,
                                                                          int32_t width,
                                                                          int32_t height) {
  if (width <= 0 || height <= 0) return nullptr;
  // Widened to size_t before multiplying, so large sizes do not overflow int. At 640x480 the
  // stride is 2560 and the buffer 1228800 bytes.
  const size_t stride = static_cast<size_t>(width) * 4;
  auto pixels = std::make_shared<Image::Buffer>(stride * static_cast<size_t>(height));
  const auto red = static_cast<uint8_t>(frame);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = pixels->data() + static_cast<size_t>(y) * stride;
    const auto green = static_cast<uint8_t>(y + frame * 2);
    auto blue = static_cast<uint8_t>(frame * 4);
    // Must produce the same bytes as patternPixel(). Blue starts at frame * 4 and grows by one per
    // pixel, wrapping from 255 to 0, which equals x + frame * 4 cut to 8 bits.
    for (int x = 0; x < width; ++x, ++blue) {
      row[4 * x] = blue;
      row[4 * x + 1] = green;
      row[4 * x + 2] = red;
      row[4 * x + 3] = 0xFF;
    }
  }
  return PixelBuffer::create(kPixelFormat32BGRA, width, height, stride, std::move(pixels));
}

HeadlessCameraDevice::Formats HeadlessCameraDevice::formats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return formats_;
}

std::shared_ptr<const CaptureDeviceFormat> HeadlessCameraDevice::activeFormat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activeFormat_;
}

MediaTime HeadlessCameraDevice::activeVideoMinFrameDuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return minFrameDuration_;
}

MediaTime HeadlessCameraDevice::activeVideoMaxFrameDuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxFrameDuration_;
}

bool HeadlessCameraDevice::lockForConfiguration(CameraError* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lockError_) {
    // A failed lock leaves locked_ as it was, and the caller may pass null when it does not want
    // the error.
    if (error) *error = *lockError_;
    return false;
  }
  // A plain flag, not a count: locking twice succeeds, and a single unlock clears it.
  locked_ = true;
  return true;
}

void HeadlessCameraDevice::unlockForConfiguration() {
  std::lock_guard<std::mutex> lock(mutex_);
  locked_ = false;
}

bool HeadlessCameraDevice::isLockedForConfiguration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return locked_;
}

namespace {

// The durations a format starts with: its fastest rate, up to its slowest.
std::pair<MediaTime, MediaTime> defaultDurations(const CaptureDeviceFormat* format) {
  if (!format || format->videoSupportedFrameRateRanges().empty()) return {};
  const auto& ranges = format->videoSupportedFrameRateRanges();
  // Compares top rates. Of two ranges reaching 30 and 60 frames per second, the second supplies
  // both durations; on a tie the first one does.
  const auto fastest = std::max_element(ranges.begin(), ranges.end(), [](auto& a, auto& b) {
    return a.maxFrameRate < b.maxFrameRate;
  });
  return {fastest->minFrameDuration, fastest->maxFrameDuration};
}

}  // namespace

bool HeadlessCameraDevice::setActiveFormat(std::shared_ptr<const CaptureDeviceFormat> format) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!locked_ || !format) return false;
  // Compares pointers, not sizes: the format must be one of the objects in the table, and a
  // separately created 640x480 format is refused.
  if (std::find(formats_.begin(), formats_.end(), format) == formats_.end()) return false;
  activeFormat_ = std::move(format);
  // Durations chosen for the previous format are discarded, since the new one may not support
  // them.
  std::tie(minFrameDuration_, maxFrameDuration_) = defaultDurations(activeFormat_.get());
  return true;
}

bool HeadlessCameraDevice::setActiveVideoMinFrameDuration(MediaTime duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!locked_ || !activeFormat_ || !activeFormat_->supportsFrameDuration(duration)) return false;
  minFrameDuration_ = duration;
  // Keeps minimum <= maximum by moving the other bound. With a range of 1/30 to 1/15 s, a new
  // minimum of 1/10 s also raises the maximum to 1/10 s.
  if (maxFrameDuration_.isValid() && maxFrameDuration_.compare(duration) < 0) {
    maxFrameDuration_ = duration;
  }
  return true;
}

bool HeadlessCameraDevice::setActiveVideoMaxFrameDuration(MediaTime duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!locked_ || !activeFormat_ || !activeFormat_->supportsFrameDuration(duration)) return false;
  maxFrameDuration_ = duration;
  // The mirror case: a new maximum below the current minimum pulls the minimum down, which also
  // raises the pacing rate.
  if (minFrameDuration_.isValid() && minFrameDuration_.compare(duration) > 0) {
    minFrameDuration_ = duration;
  }
  return true;
}

bool HeadlessCameraDevice::supportsVideoOrientation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return orientationSupported_;
}

bool HeadlessCameraDevice::supportsVideoMirroring() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mirroringSupported_;
}

std::optional<std::string> HeadlessCameraDevice::inputError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inputError_;
}

uint64_t HeadlessCameraDevice::startStreaming(FrameHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
  // Timestamps restart from zero with each stream, but frameNumber_ is not reset, so the pattern
  // continues where the last stream left it.
  streamStart_ = std::chrono::steady_clock::now();
  if (pacing_ == Pacing::RealTime) startPacerLocked();
  // The new token makes earlier ones stale. If one session got 1 and a later one got 2,
  // stopStreaming(1) leaves the later stream running.
  return ++token_;
}

void HeadlessCameraDevice::stopStreaming(uint64_t token) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (token != token_ || !handler_) return;
    // Cleared before the pacer is stopped, so no further frame finds a handler. mutex_ must be
    // released before emitMutex_ is taken below, because emit() locks them in the opposite order.
    // Joining the pacer is not enough on its own: deliverFrames() may be handing over a frame on
    // another thread.
    handler_ = nullptr;
    stopPacer(lock);
  }
  // Wait for a frame that is being handed over right now.
  std::lock_guard<std::mutex> emitting(emitMutex_);
}

void HeadlessCameraDevice::setFormats(Formats formats) {
  std::lock_guard<std::mutex> lock(mutex_);
  formats_ = std::move(formats);
  // An empty table leaves no active format. A running stream then stays open but makes no frames
  // until formats are set again.
  activeFormat_ = formats_.empty() ? nullptr : formats_.front();
  std::tie(minFrameDuration_, maxFrameDuration_) = defaultDurations(activeFormat_.get());
}

void HeadlessCameraDevice::setLockError(std::optional<CameraError> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  lockError_ = std::move(error);
}

void HeadlessCameraDevice::setInputError(std::optional<std::string> reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  inputError_ = std::move(reason);
}

void HeadlessCameraDevice::setConnectionSupport(bool orientation, bool mirroring) {
  std::lock_guard<std::mutex> lock(mutex_);
  orientationSupported_ = orientation;
  mirroringSupported_ = mirroring;
}

void HeadlessCameraDevice::setPacing(Pacing pacing) {
  std::unique_lock<std::mutex> lock(mutex_);
  pacing_ = pacing;
  // Without a handler the choice is just stored, and startStreaming() starts the pacer later.
  if (pacing == Pacing::RealTime && handler_) {
    startPacerLocked();
  } else if (pacing == Pacing::Manual) {
    stopPacer(lock);
  }
}

HeadlessCameraDevice::Pacing HeadlessCameraDevice::pacing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pacing_;
}

bool HeadlessCameraDevice::isStreaming() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(handler_);
}

double HeadlessCameraDevice::frameRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameRateLocked();
}

double HeadlessCameraDevice::frameRateLocked() const {
  // The caller holds mutex_. A minimum duration of 1/25 s gives 25 frames per second. Without a
  // usable duration the format's highest rate applies, and then 30, so that pace() does not divide
  // by zero.
  if (minFrameDuration_.isValid() && minFrameDuration_.value > 0) {
    return 1.0 / minFrameDuration_.seconds();
  }
  double rate = 0;
  if (activeFormat_) {
    for (const auto& range : activeFormat_->videoSupportedFrameRateRanges()) {
      rate = std::max(rate, range.maxFrameRate);
    }
  }
  return rate > 0 ? rate : 30.0;
}

std::shared_ptr<const SampleBuffer> HeadlessCameraDevice::makeNextFrame() {
  uint64_t number;
  VideoDimensions size;
  std::chrono::steady_clock::duration sinceStart;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!handler_ || !activeFormat_) return nullptr;
    // Taken under the lock, so concurrent callers get different numbers. The number is used up
    // even if the frame is not delivered afterwards.
    number = frameNumber_++;
    size = activeFormat_->dimensions();
    sinceStart = std::chrono::steady_clock::now() - streamStart_;
  }
  auto pixels = makePatternFrame(number, size.width, size.height);
  if (!pixels) return nullptr;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceStart).count();
  // The time is counted in nanoseconds: half a second into the stream is 500000000 over
  // 1000000000.
  return SampleBuffer::create(std::move(pixels), MediaTime::make(nanos, 1000000000));
}

bool HeadlessCameraDevice::emit(const std::shared_ptr<const SampleBuffer>& sample, bool dropped) {
  std::lock_guard<std::mutex> emitting(emitMutex_);
  FrameHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handler is copied so that it runs without mutex_ and can query the device. emitMutex_
    // stays held during the call, so frames from the pacer and from manual delivery do not
    // overlap.
    handler = handler_;
  }
  if (!handler) return false;
  handler(sample, dropped);
  return true;
}

size_t HeadlessCameraDevice::deliverFrames(size_t count) {
  size_t delivered = 0;
  for (size_t i = 0; i < count; ++i) {
    auto sample = makeNextFrame();
    // Stops at the first failure, so a stream that ends midway yields a count below the one asked
    // for.
    if (!sample || !emit(sample, false)) break;
    ++delivered;
  }
  return delivered;
}

bool HeadlessCameraDevice::deliverSampleBuffer(std::shared_ptr<const SampleBuffer> sample) {
  return emit(sample, false);
}

bool HeadlessCameraDevice::dropFrame() {
  // The notice carries no pixels and no valid time, and it does not use up a frame number.
  return emit(SampleBuffer::create(nullptr, MediaTime::invalid()), true);
}

uint64_t HeadlessCameraDevice::framesGenerated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameNumber_;
}

void HeadlessCameraDevice::startPacerLocked() {
  // Guards against a second pacer; assigning over a joinable std::thread would terminate the
  // program. The caller holds mutex_, so the new thread waits in pace() until it is released.
  if (pacer_.joinable()) return;
  const uint64_t generation = ++pacerGeneration_;
  pacer_ = std::thread([this, generation] { pace(generation); });
}

void HeadlessCameraDevice::stopPacer(std::unique_lock<std::mutex>& lock) {
  // Called with the lock held, and returns with it held. The generation changes before the wake-up
  // so that the pacer sees it is outdated.
  ++pacerGeneration_;
  // Moving the thread out leaves pacer_ empty, so another stop during the unlocked stretch does
  // not join it twice.
  std::thread pacer = std::move(pacer_);
  if (!pacer.joinable()) return;
  pacerWake_.notify_all();
  // The pacer needs mutex_ to leave its wait or finish a frame, so joining with it held would
  // deadlock. Other threads can change the state meanwhile.
  lock.unlock();
  pacer.join();
  lock.lock();
}

void HeadlessCameraDevice::pace(uint64_t generation) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  auto next = Clock::now();
  while (pacerGeneration_ == generation) {
    // Worked out anew for each frame, so a changed duration takes effect after the current wait.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / frameRateLocked()));
    // Deadlines advance from the previous deadline, not from the present, so small delays do not
    // add up. With a 33 ms period and a last deadline of 33, a frame finished at 80 is followed at
    // once by the one due at 66, and the next is due at 99. Finishing at 150 restarts the schedule
    // there.
    next += period;
    const auto now = Clock::now();
    if (next + period < now) next = now;  // fell behind: carry on from now, no burst
    // True means the generation moved on and the thread ends; false means the deadline passed and
    // a frame is due.
    if (pacerWake_.wait_until(lock, next, [&] { return pacerGeneration_ != generation; })) break;
    // makeNextFrame() and emit() lock mutex_ themselves, and std::mutex is not recursive.
    lock.unlock();
    if (auto sample = makeNextFrame()) emit(sample, false);
    lock.lock();
  }
}

}  // namespace platform
