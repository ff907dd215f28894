// Shared pieces of the camera tests: a recording frame sink and observer, and a fixture that
// installs a headless camera with hand-stepped frames and an app info for authorization.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/capture/DHExternalCameraVideoCapture.h"
#include "platform/AppInfo.h"
#include "platform/headless/HeadlessAppInfo.h"
#include "platform/headless/HeadlessCamera.h"
#include "testsupport/LogCapture.h"

namespace cameratest {

// Waits for a count to reach a target (a safety limit, not a timing).
class Counter {
 public:
  void bump() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Returns false if 30 seconds pass first. The count never goes back to zero, so targets are
  // totals since construction: after three bumps, waiting for two more means waitFor(5), while
  // waitFor(2) returns at once.
  bool waitFor(size_t target) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t count_ = 0;
};

struct SinkFrame {
  korvu::KorvuMediaTime pts;
  platform::Image image;
  std::thread::id thread;
};

class RecordingSink : public korvu::KorvuVideoCaptureClientDelegate {
 public:
  void onIncomingCapturedData(const platform::Image& pixelBuffer,
                              korvu::KorvuMediaTime presentationTimeStamp) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The thread id is that of the caller, so a test can check which thread delivered the frame.
      frames_.push_back({presentationTimeStamp, pixelBuffer, std::this_thread::get_id()});
    }
    // Bumped only after the frame is stored and mutex_ released, so a test woken by waitFor(n)
    // finds at least n entries in frames().
    counter.bump();
  }
  std::vector<SinkFrame> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  Counter counter;

 private:
  mutable std::mutex mutex_;
  std::vector<SinkFrame> frames_;
};

class RecordingObserver : public tavelin::DHLocalVideoObserverDelegate {
 public:
  void onLocalVideoArrival(const platform::PixelBuffer& pixelBuffer) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Held to the end of this block, because the base address is read through it on the next
      // lines.
      platform::PixelBufferReadLock read(pixelBuffer);
      frames_.push_back({pixelBuffer.width(), pixelBuffer.height(), pixelBuffer.pixels().get(),
                         static_cast<const uint8_t*>(read.baseAddress(0))[0]});
    }
    counter.bump();
  }
  void onCaptureSessionSetup(const std::shared_ptr<platform::CaptureSession>& session) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The stored pointer keeps the session alive as long as this observer, even after the capture
    // is gone.
    sessions_.push_back(session);
    // Overwritten by each setup call, so it tells whether the latest session was already running
    // when it was announced.
    sessionWasRunning_ = session->isRunning();
  }
  struct Frame {
    int32_t width, height;
    // An address for identity checks only; it does not keep the pixels alive, so don't read
    // through it.
    const void* pixels;
    uint8_t firstByte;
  };
  std::vector<Frame> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<std::shared_ptr<platform::CaptureSession>> sessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
  }
  bool sessionWasRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionWasRunning_;
  }
  // Counts video frames only; a session setup does not bump it.
  Counter counter;

 private:
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
  std::vector<std::shared_ptr<platform::CaptureSession>> sessions_;
  bool sessionWasRunning_ = false;
};

class CameraFixture : public ::testing::Test {
 protected:
  // The shared camera and app info go in before the capture is created, so lookups during its
  // construction find the headless ones. The observer is passed to the capture here, but the sink
  // is only created: a test must attach it itself.
  void SetUp() override {
    camera = platform::HeadlessCamera::create();
    camera->setPacing(platform::HeadlessCameraDevice::Pacing::Manual);
    platform::Camera::setShared(camera);
    appInfo = std::make_shared<platform::HeadlessAppInfo>();
    appInfo->setAuthorizationStatus(platform::CaptureMediaType::Video,
                                    platform::AuthorizationStatus::Authorized);
    platform::AppInfo::setShared(appInfo);
    sink = std::make_shared<RecordingSink>();
    observer = std::make_shared<RecordingObserver>();
    capture = tavelin::DHExternalCameraVideoCapture::initWithFps(30, observer);
  }
  void TearDown() override {
    // Drops the fixture's reference while the shared camera and app info are still installed.
    capture.reset();
    platform::Camera::setShared(nullptr);
    platform::AppInfo::setShared(nullptr);
  }
  // Lets every frame already posted to the capture queue be handled.
  void flush() {
    // The empty block queues behind frames already posted; frames posted later are not waited for.
    capture->frameQueue()->sync([] {});
  }
  // Installs a camera table and its manual pacing.
  void useDevices(std::vector<std::shared_ptr<platform::HeadlessCameraDevice>> devices) {
    camera->setDevices(std::move(devices));
    // Set after the new table is in place, so the call reaches these devices.
    camera->setPacing(platform::HeadlessCameraDevice::Pacing::Manual);
  }
  std::shared_ptr<platform::HeadlessCameraDevice> front() { return camera->frontCamera(); }

  // As a fixture member it is built before SetUp and destroyed after TearDown, so it spans both.
  testsupport::LogCapture logs;
  std::shared_ptr<platform::HeadlessCamera> camera;
  std::shared_ptr<platform::HeadlessAppInfo> appInfo;
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<RecordingObserver> observer;
  std::shared_ptr<tavelin::DHExternalCameraVideoCapture> capture;
};

}  // namespace cameratest
