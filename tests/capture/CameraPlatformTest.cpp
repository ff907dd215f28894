/*
 * Tests the headless camera platform directly, without the capture class on top. One test holds up
 * the first frame on the callback queue to see whether later ones are dropped or queued, another
 * walks through the rules for configuring a device under its lock, and the last checks that pixel
 * buffers with impossible geometry give out no pixels. The capture tests depend on these
 * behaviours.
 */
#include <gtest/gtest.h>

#include <future>

#include "tests/capture/CameraTestFixture.h"

namespace {

using platform::CaptureDeviceFormat;
using platform::HeadlessCameraDevice;
using platform::MediaTime;

// Counts frames and drops; the first frame waits until the test lets it go.
class GatedListener : public platform::CaptureVideoDataOutputSampleBufferDelegate {
 public:
  void captureOutputDidOutputSampleBuffer(
      const std::shared_ptr<const platform::SampleBuffer>&) override {
    // Counting before the wait makes only the first frame block. While it does, the serial queue
    // is busy and the frames behind it count as late.
    if (outputs++ == 0) gate.wait();
  }
  void captureOutputDidDropSampleBuffer(
      const std::shared_ptr<const platform::SampleBuffer>&) override {
    ++drops;
  }
  // Must be set before any frame is delivered, since waiting on a shared_future with no state is
  // undefined.
  std::shared_future<void> gate;
  int outputs = 0;  // queue thread only; read after a sync
  int drops = 0;
};

class CameraPlatformTest : public ::testing::TestWithParam<bool> {};

TEST_P(CameraPlatformTest, LateFramesAreDroppedOnlyWhenDiscarding) {
  const bool discard = GetParam();
  auto device = platform::HeadlessCamera::makeFrontCamera();
  // Manual pacing means frames come only from deliverFrames, so exactly three are in play.
  device->setPacing(HeadlessCameraDevice::Pacing::Manual);
  auto session = std::make_shared<platform::CaptureSession>(nullptr);
  session->addInput(platform::CaptureDeviceInput::deviceInputWithDevice(device, nullptr));
  auto output = platform::CaptureVideoDataOutput::create();
  output->setAlwaysDiscardsLateVideoFrames(discard);
  auto listener = std::make_shared<GatedListener>();
  std::promise<void> open;
  listener->gate = open.get_future().share();
  auto queue = std::make_shared<platform::SerialQueue>("test.capture");
  output->setSampleBufferDelegate(listener, queue);
  session->addOutput(output);
  session->startRunning();

  // The call reports three frames in both modes, so a frame discarded as late still counts as
  // delivered by the camera. It also must not wait for the listener, because the gate is opened
  // only afterwards.
  ASSERT_EQ(device->deliverFrames(3), 3u);  // the first is still being handled
  open.set_value();
  // Returns once the serial queue has worked through everything queued before it, which makes the
  // counters ready to read.
  queue->sync([] {});
  // The three frames are split between the two counters: 1 handled and 2 dropped when discarding,
  // otherwise 3 and 0.
  EXPECT_EQ(listener->outputs, discard ? 1 : 3);
  EXPECT_EQ(listener->drops, discard ? 2 : 0);

  session.reset();  // a released session stops its camera
  EXPECT_FALSE(device->isStreaming());
}

INSTANTIATE_TEST_SUITE_P(DiscardLate, CameraPlatformTest, ::testing::Bool());

TEST(CameraDeviceTest, ConfigurationNeedsTheLockAndASupportedDuration) {
  // Supports 5 to 15 frames per second, so the shortest frame duration it allows is 1/15 of a
  // second.
  auto slow = CaptureDeviceFormat::create(640, 480, 5, 15);
  auto device =
      platform::HeadlessCamera::makeFrontCamera({CaptureDeviceFormat::create(1280, 720), slow});
  // Before the lock is taken, both setters refuse even values that are accepted later.
  EXPECT_FALSE(device->setActiveFormat(slow));
  EXPECT_FALSE(device->setActiveVideoMinFrameDuration(MediaTime::make(1, 15)));

  ASSERT_TRUE(device->lockForConfiguration(nullptr));
  EXPECT_FALSE(device->setActiveFormat(CaptureDeviceFormat::create(640, 480)));  // not listed
  ASSERT_TRUE(device->setActiveFormat(slow));
  // Choosing a format also resets the frame duration to that format's fastest, here 1/15, without
  // a separate call.
  EXPECT_EQ(device->activeVideoMinFrameDuration(), MediaTime::make(1, 15));
  EXPECT_FALSE(device->setActiveVideoMinFrameDuration(MediaTime::make(1, 30)));  // too fast
  EXPECT_FALSE(device->setActiveVideoMinFrameDuration(MediaTime::make(1, 0)));   // invalid
  // 2/20 is a tenth of a second, so 10 frames per second, inside the range of 5 to 15. The
  // fraction need not be in lowest terms.
  EXPECT_TRUE(device->setActiveVideoMinFrameDuration(MediaTime::make(2, 20)));   // 10 fps
  EXPECT_DOUBLE_EQ(device->frameRate(), 10.0);
  device->unlockForConfiguration();
  EXPECT_FALSE(device->isLockedForConfiguration());
}

TEST(PixelBufferTest, MalformedBuffersHandOutNoPixels) {
  // Exactly enough for two rows of 16 bytes. A third row would need 48, and a row of 3 pixels uses
  // 12 of its 16 bytes, which is allowed as padding.
  auto bytes = std::make_shared<const platform::Image::Buffer>(32);
  struct Case {
    uint32_t format;
    int32_t width, height;
    size_t stride;
    bool wellFormed;
  } cases[] = {
      {platform::kPixelFormat32BGRA, 4, 2, 16, true},
      {platform::kPixelFormat32BGRA, 3, 2, 16, true},   // padded rows
      {platform::kPixelFormat32BGRA, 4, 3, 16, false},  // one row too many
      {platform::kPixelFormat32BGRA, 4, 2, 12, false},  // stride shorter than a row
      {platform::kPixelFormat32BGRA, 0, 2, 16, false},
      {platform::kPixelFormat32BGRA, 4, -1, 16, false},
      {platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 4, 2, 16, false},
  };
  for (const auto& c : cases) {
    // Construction accepts any geometry; the checks come when the buffer is asked for its state,
    // its address or its image, and the three answers must agree.
    platform::PixelBuffer buffer(c.format, c.width, c.height, c.stride, bytes);
    platform::PixelBufferReadLock lock(buffer);
    EXPECT_EQ(buffer.isWellFormed(), c.wellFormed) << buffer.description();
    EXPECT_EQ(lock.baseAddress(0) != nullptr, c.wellFormed) << buffer.description();
    EXPECT_EQ(buffer.image().has_value(), c.wellFormed) << buffer.description();
    // Plane 1 has no address even for the well-formed cases, which are BGRA and keep all their
    // pixels in plane 0.
    EXPECT_EQ(lock.baseAddress(1), nullptr);
  }
  // The geometry is consistent here, 1 pixel in a stride of 4, so the missing pixel storage alone
  // must lead to a null address.
  platform::PixelBuffer noPixels(platform::kPixelFormat32BGRA, 1, 1, 4, nullptr);
  EXPECT_EQ(platform::PixelBufferReadLock(noPixels).baseAddress(0), nullptr);
}

}  // namespace
