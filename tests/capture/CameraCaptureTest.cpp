/*
 * Tests the external camera capture from end to end against a headless camera, checking the
 * frames, the session it builds and the exact log lines. Enabling the capture picks a device and
 * format, builds a session, shows it to the observer and starts it; frames then travel over a
 * serial queue to both the sink and the observer. Enabling and supplying a sink may come in either
 * order, and disabling tears the session down while the device, output and frame count survive.
 * Because frames are handled on another thread, the tests flush after delivering and before
 * reading results. The later tests make single steps fail and check what is logged and whether the
 * session still runs.
 */
#include <gtest/gtest.h>

#include "tests/capture/CameraTestFixture.h"

namespace {

using cameratest::CameraFixture;
using platform::CaptureDeviceFormat;
using platform::HeadlessCameraDevice;
using platform::MediaTime;

// These texts are compared as whole lines and in order. Starting with a sink logs kStart;
// kAllocate follows only once the capture is enabled and really builds a session. Disabling logs
// kEnable0 and then kStop.
constexpr const char* kStart = "KORVU-DH-LOG-CAMERA-external start";
constexpr const char* kStop = "KORVU-DH-LOG-CAMERA-external stop and destroy";
constexpr const char* kAllocate = "KORVU-DH-LOG-CAMERA-ExternalCameraVideoCapture allocatAndStart";
constexpr const char* kEnable1 = "KORVU-DH-LOG-CAMERA-external camera video capture enable: 1";
constexpr const char* kEnable0 = "KORVU-DH-LOG-CAMERA-external camera video capture enable: 0";

// --- Format selection and frame rate ---------------------------------------------------------

struct FormatCase {
  const char* name;
  std::vector<std::tuple<int, int, int>> formats;  // width, height, highest rate
  int chosen;                                      // index, -1: none
  // A duration is the inverse of a rate, so the shortest frame duration sets the highest rate: {1,
  // 30} is a thirtieth of a second, or 30 frames per second.
  MediaTime minFrameDuration;                      // what the camera is capped at
};

// CameraFixture is already a GoogleTest fixture, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class CameraFormatTest : public CameraFixture, public ::testing::WithParamInterface<FormatCase> {};

// The distance is the difference in width plus the difference in height: 352x288 gives 288 + 192 =
// 480, and 1280x720 gives 640 + 240 = 880. A later format replaces an earlier one only when it is
// strictly closer, so ties go to list order whatever their frame rates.
TEST_P(CameraFormatTest, PicksClosestTo640x480AndCapsRate) {
  const FormatCase& c = GetParam();
  HeadlessCameraDevice::Formats formats;
  for (auto [w, h, rate] : c.formats) formats.push_back(CaptureDeviceFormat::create(w, h, 1, rate));
  // The formats must be in place before enabling, since that is when the capture chooses one.
  front()->setFormats(formats);

  capture->setEnable(true);

  auto device = front();
  // With no formats the device keeps no active format, so there is no frame duration to compare.
  // The session still runs in that case, as the checks below require.
  if (c.chosen < 0) {
    EXPECT_EQ(device->activeFormat(), nullptr);
  } else {
    EXPECT_EQ(device->activeFormat(), formats[c.chosen]);
    EXPECT_EQ(device->activeVideoMinFrameDuration(), c.minFrameDuration);
  }
  // The configuration lock must be given back on each path, including the one where no format was
  // found.
  EXPECT_FALSE(device->isLockedForConfiguration());
  EXPECT_TRUE(capture->captureSession()->isRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CameraFormatTest,
    ::testing::Values(
        FormatCase{"Exact", {{1920, 1080, 30}, {640, 480, 30}, {1280, 720, 30}}, 1, {1, 30}},
        // 352x288 is 480 away, 1280x720 880.
        FormatCase{"SmallerWins", {{1280, 720, 30}, {352, 288, 30}}, 1, {1, 30}},
        FormatCase{"SameSizeFirstListed", {{640, 480, 30}, {640, 480, 60}}, 0, {1, 30}},
        // 600x480 and 680x480 are both 40 away: the earlier stays.
        FormatCase{"EqualDistanceFirstListed", {{680, 480, 30}, {600, 480, 30}}, 0, {1, 30}},
        FormatCase{"OnlyOne", {{3840, 2160, 30}}, 0, {1, 30}},
        // A faster camera is capped at 30; a slower one runs at its own top rate.
        FormatCase{"CapsFasterCamera", {{640, 480, 120}}, 0, {1, 30}},
        FormatCase{"SlowerCameraAtTopRate", {{640, 480, 15}}, 0, {1, 15}},
        FormatCase{"NoFormats", {}, -1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Frames and time stamps ------------------------------------------------------------------

TEST_F(CameraFixture, FramesReachSinkAndObserverStampedByCountAcrossRestart) {
  // Here the capture is enabled before it has a sink; StartWhileDisabledOnlyKeepsTheSink covers
  // the opposite order.
  capture->setEnable(true);
  capture->korvu_allocateAndStart(sink);
  ASSERT_EQ(camera->deliverFrames(3), 3u);
  flush();

  capture->setEnable(false);
  // The refused frame uses up neither a device frame number nor a capture count, so both continue
  // at 3 after the restart and the pattern check below can use one index for both.
  EXPECT_EQ(camera->deliverFrames(1), 0u);  // stopped: the camera delivers nothing
  capture->setEnable(true);
  ASSERT_EQ(camera->deliverFrames(2), 2u);
  flush();

  auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 5u);
  for (size_t i = 0; i < frames.size(); ++i) {
    // The time stamp is the running frame count over 30, not the clock: the fifth frame is stamped
    // 4/30 even though the camera was stopped in between.
    EXPECT_EQ(frames[i].pts, (korvu::KorvuMediaTime{static_cast<int64_t>(i), 30})) << i;
    EXPECT_EQ(frames[i].image.width(), 640);
    EXPECT_EQ(frames[i].image.height(), 480);
    EXPECT_EQ(frames[i].image.format(), platform::PixelFormat::BGRA8);
    // One thread handles the frames from before and after the restart, and it is not the thread
    // that delivered them.
    EXPECT_EQ(frames[i].thread, frames[0].thread);
    EXPECT_NE(frames[i].thread, std::this_thread::get_id());
    // The device's own frame number, as the pattern shows it.
    auto want = HeadlessCameraDevice::patternPixel(i, 5, 7);
    // Row 7, then five pixels of four bytes each, which is the same position that patternPixel is
    // asked for.
    const uint8_t* px = frames[i].image.row(7) + 5 * 4;
    EXPECT_EQ((std::array<uint8_t, 4>{px[0], px[1], px[2], px[3]}), want) << i;
  }
  EXPECT_EQ(capture->frameCount(), 5u);

  // The observer saw the same frames, sharing the pixels with the sink (no copy).
  auto seen = observer->frames();
  ASSERT_EQ(seen.size(), 5u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].pixels, frames[i].image.buffer().get());
    EXPECT_EQ(seen[i].firstByte, HeadlessCameraDevice::patternPixel(i, 0, 0)[0]);
  }
}

TEST_F(CameraFixture, MalformedSampleBuffersAreSkippedSilently) {
  capture->setEnable(true);
  capture->korvu_allocateAndStart(sink);
  auto good = HeadlessCameraDevice::makePatternFrame(0, 4, 2);
  // The bad samples below reuse these bytes under false descriptions. Two rows of four BGRA pixels
  // take 32 bytes, while a claim of three rows with a stride of 16 needs 48, and a stride of 8 is
  // below the 4 * 4 = 16 bytes of one row.
  auto bytes = good->pixels();
  const MediaTime t{0, 30};
  std::vector<std::shared_ptr<const platform::SampleBuffer>> bad = {
      nullptr,
      std::make_shared<platform::SampleBuffer>(good, t, 2),               // two samples
      std::make_shared<platform::SampleBuffer>(good, t, 0),               // none
      std::make_shared<platform::SampleBuffer>(good, t, 1, false, true),  // invalid
      std::make_shared<platform::SampleBuffer>(good, t, 1, true, false),  // data not ready
      std::make_shared<platform::SampleBuffer>(nullptr, t),               // no image
      platform::SampleBuffer::create(  // rows longer than the buffer holds
          platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 4, 3, 16, bytes), t),
      platform::SampleBuffer::create(  // stride shorter than a row
          platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 4, 2, 8, bytes), t),
      platform::SampleBuffer::create(  // not BGRA
          platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 4, 2, 16,
                                        bytes),
          t),
  };
  // Taken after enabling and starting, which log lines of their own, so the later comparison sees
  // only what the samples cause.
  const auto linesBefore = logs.lines().size();
  // Delivery succeeds even for bad samples: the camera passes them on and the capture is what
  // skips them.
  for (const auto& sample : bad) ASSERT_TRUE(front()->deliverSampleBuffer(sample));
  // The good sample comes last to show that the bad ones neither blocked the stream nor advanced
  // the count; it is still stamped 0.
  ASSERT_TRUE(front()->deliverSampleBuffer(platform::SampleBuffer::create(good, t)));
  flush();

  EXPECT_EQ(logs.lines().size(), linesBefore);
  EXPECT_EQ(capture->frameCount(), 1u);
  auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].pts, (korvu::KorvuMediaTime{0, 30}));
  EXPECT_EQ(frames[0].image.width(), 4);
  EXPECT_EQ(observer->frames().size(), 1u);
}

TEST_F(CameraFixture, DroppedFrameIsLoggedOnly) {
  capture->setEnable(true);
  capture->korvu_allocateAndStart(sink);
  ASSERT_TRUE(front()->dropFrame());
  flush();
  EXPECT_TRUE(logs.has("KORVU-DH-ERROR-CAMERA-Dropped sample buffer."));
  // A dropped frame does not advance the count that stamps are made from, so it leaves no gap in
  // them.
  EXPECT_EQ(capture->frameCount(), 0u);
  EXPECT_TRUE(sink->frames().empty());
}

TEST_F(CameraFixture, RealTimePacingDeliversOnTheCaptureQueue) {
  front()->setPacing(HeadlessCameraDevice::Pacing::RealTime);
  // The sink is supplied first, so that the self-paced camera cannot deliver frames before there
  // is one to receive them.
  capture->korvu_allocateAndStart(sink);
  capture->setEnable(true);
  ASSERT_TRUE(sink->counter.waitFor(3));
  ASSERT_TRUE(observer->counter.waitFor(3));
  // Disabling comes before the flush so that no new frame can arrive while the results are read.
  capture->setEnable(false);
  flush();
  auto frames = sink->frames();
  // The number of frames depends on timing, so the loop takes however many came and checks only
  // that their stamps count up from 0 without gaps.
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].pts.value, static_cast<int64_t>(i));
  }
  EXPECT_FALSE(front()->isStreaming());
}

// --- Enable, start and stop ------------------------------------------------------------------

TEST_F(CameraFixture, StartWhileDisabledOnlyKeepsTheSink) {
  capture->korvu_allocateAndStart(sink);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{kStart});
  EXPECT_EQ(capture->captureSession(), nullptr);
  EXPECT_FALSE(front()->isStreaming());

  // Enabling alone completes the earlier start: the session is built now, and the sink kept from
  // that call receives the frame.
  capture->setEnable(true);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{kStart, kEnable1, kAllocate}));
  ASSERT_EQ(camera->deliverFrames(1), 1u);
  flush();
  EXPECT_EQ(sink->frames().size(), 1u);
}

TEST_F(CameraFixture, DisableBeforeAnyStartLogsAndStaysIdle) {
  // Disabling runs the full stop path even when nothing was started, which is why the stop line is
  // logged here too. It must cope with having no session.
  capture->setEnable(false);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{kEnable0, kStop}));
  EXPECT_EQ(capture->captureSession(), nullptr);
  EXPECT_FALSE(capture->enable());
}

TEST_F(CameraFixture, StartAndStopCaptureReturnMinusOneAndChangeNothing) {
  EXPECT_EQ(capture->korvu_startCapture(), -1);
  EXPECT_EQ(capture->korvu_stopCapture(), -1);
  capture->setEnable(true);
  // Held so that the comparison below can show the running session was neither replaced nor
  // stopped. The two calls return -1 both when idle and when running; control goes through
  // setEnable, korvu_allocateAndStart and korvu_stopAndDeAllocate.
  auto session = capture->captureSession();
  EXPECT_EQ(capture->korvu_startCapture(), -1);
  EXPECT_EQ(capture->korvu_stopCapture(), -1);
  EXPECT_EQ(capture->captureSession(), session);
  EXPECT_TRUE(session->isRunning());
}

TEST_F(CameraFixture, SessionIsBuiltAsTheObserverExpects) {
  capture->setEnable(true);
  auto sessions = observer->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  auto session = sessions[0];
  EXPECT_EQ(session, capture->captureSession());
  // The observer is handed the session before it starts running, exactly once per build, so it can
  // attach to it before frames flow.
  EXPECT_FALSE(observer->sessionWasRunning());
  EXPECT_TRUE(session->isRunning());
  // With this preset the active format chosen on the device decides the picture size, instead of
  // the session imposing one.
  EXPECT_EQ(session->sessionPreset(), platform::CaptureSessionPreset::InputPriority);
  EXPECT_FALSE(session->usesApplicationAudioSession());
  EXPECT_FALSE(session->automaticallyConfiguresApplicationAudioSession());
  ASSERT_EQ(session->inputs().size(), 1u);
  EXPECT_EQ(session->inputs()[0]->device(), front());
  ASSERT_EQ(session->outputs().size(), 1u);

  auto output = capture->videoDataOutput();
  EXPECT_EQ(session->outputs()[0], output);
  EXPECT_EQ(output->videoPixelFormat(), platform::kPixelFormat32BGRA);
  // Late frames queue up rather than being dropped while the queue is busy, so a slow receiver
  // delays frames but does not lose them.
  EXPECT_FALSE(output->alwaysDiscardsLateVideoFrames());
  // The output must call back on the capture's own frame queue, since waiting on that queue is how
  // one knows that delivered frames have been handled.
  EXPECT_EQ(output->sampleBufferCallbackQueue(), capture->frameQueue());
  EXPECT_EQ(capture->frameQueue()->label(), "unity.korvurtc.avfoundationvideocapturer.video");

  auto connection = capture->videoConnection();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->videoOrientation(), platform::CaptureVideoOrientation::Portrait);
  EXPECT_TRUE(connection->isVideoMirrored());
  // 1 goes with the portrait setting above; the value stays 0 when the connection supports no
  // orientation.
  EXPECT_EQ(capture->videoOrientation(), 1);
  EXPECT_TRUE(capture->usingFrontCamera());
  EXPECT_EQ(capture->currentDevice(), front());
}

TEST_F(CameraFixture, StopKeepsOutputDeviceAndCount) {
  capture->setEnable(true);
  ASSERT_EQ(camera->deliverFrames(2), 2u);
  flush();
  // Kept because the capture drops its own pointer on stop, and the checks need to see that the
  // old session was stopped and emptied of inputs.
  auto session = capture->captureSession();
  auto output = capture->videoDataOutput();
  capture->korvu_stopAndDeAllocate();

  EXPECT_EQ(capture->captureSession(), nullptr);
  // The two device getters part ways after a stop: currentDevice goes with the session, while
  // avCaptureDevice keeps the device for the next start.
  EXPECT_EQ(capture->currentDevice(), nullptr);
  EXPECT_FALSE(session->isRunning());
  EXPECT_TRUE(session->inputs().empty());
  EXPECT_EQ(capture->videoDataOutput(), output);
  EXPECT_EQ(capture->avCaptureDevice(), front());
  EXPECT_EQ(capture->frameCount(), 2u);
  EXPECT_FALSE(front()->isStreaming());

  // Stopping again only logs.
  logs.clear();
  capture->korvu_stopAndDeAllocate();
  EXPECT_EQ(logs.lines(), std::vector<std::string>{kStop});
}

TEST_F(CameraFixture, StartWhileRunningReplacesTheSession) {
  capture->korvu_allocateAndStart(sink);
  capture->setEnable(true);
  auto first = capture->captureSession();
  // Enabling again without disabling first rebuilds the session. The old one has to stop, or the
  // single frame delivered below would reach the sink twice.
  capture->setEnable(true);
  auto second = capture->captureSession();
  EXPECT_NE(first, second);
  EXPECT_TRUE(second->isRunning());
  ASSERT_EQ(camera->deliverFrames(1), 1u);
  flush();
  EXPECT_EQ(sink->frames().size(), 1u);  // one stream, not two
}

TEST_F(CameraFixture, ReleasingTheCaptureNeitherStopsTheSessionNorCallsTheObserver) {
  capture->setEnable(true);
  // Expiry after the reset proves that nothing else, such as the session, output or queue, keeps
  // the capture alive.
  std::weak_ptr<tavelin::DHExternalCameraVideoCapture> weak = capture;
  capture.reset();
  EXPECT_TRUE(weak.expired());

  // The observer keeps the session it was shown (for its preview): it goes on running, and
  // its frames reach no one.
  auto session = observer->sessions().at(0);
  EXPECT_TRUE(session->isRunning());
  ASSERT_EQ(camera->deliverFrames(1), 1u);
  // The capture is gone, so its queue is reached through the session's output. An empty task run
  // synchronously on a serial queue returns only after the frames queued before it were handled.
  session->outputs().at(0)->sampleBufferCallbackQueue()->sync([] {});
  EXPECT_TRUE(observer->frames().empty());
  EXPECT_EQ(observer->sessions().size(), 1u);
}

TEST_F(CameraFixture, ObserverAndSinkThatWentAwayReceiveNothing) {
  capture->korvu_allocateAndStart(sink);
  capture->setEnable(true);
  // Both receivers go away while the session is running, without the capture being told. It must
  // go on handling frames, and the count below shows that it does.
  sink.reset();
  observer.reset();
  ASSERT_EQ(camera->deliverFrames(2), 2u);
  flush();
  EXPECT_EQ(capture->frameCount(), 2u);
}

// --- Devices and failures --------------------------------------------------------------------

TEST_F(CameraFixture, WithoutFrontCameraTheFirstDeviceIsUsedAndKept) {
  auto back = platform::HeadlessCamera::makeBackCamera();
  auto other = platform::HeadlessCamera::makeBackCamera();
  // Neither device is a front camera, so list order decides and the first one is taken.
  useDevices({back, other});
  capture->setEnable(true);
  EXPECT_EQ(capture->currentDevice(), back);
  EXPECT_TRUE(back->isStreaming());

  // The device found first stays, even when a front camera appears later.
  capture->setEnable(false);
  useDevices({platform::HeadlessCamera::makeFrontCamera(), back});
  capture->setEnable(true);
  EXPECT_EQ(capture->currentDevice(), back);
}

TEST_F(CameraFixture, NoCameraAtAllLogsAndStartsNothing) {
  useDevices({});
  capture->setEnable(true);
  EXPECT_TRUE(
      logs.has("KORVU-DH-ERROR-CAMERA-Failed to create front camera input: No capture "
               "device."));
  EXPECT_TRUE(logs.has("KORVU-DH-ERROR-CAMERA-Failed to lock device (null). Error: (null)"));
  // The session object exists but is not started, because starting depends on having locked the
  // device for configuration.
  EXPECT_FALSE(capture->captureSession()->isRunning());
  EXPECT_EQ(capture->videoConnection(), nullptr);
}

TEST_F(CameraFixture, LockFailureLogsDetailsAndNoFrameIsEverDelivered) {
  // The log shows the details map as JSON, not the message given first. Without an error object,
  // as in the test with no camera, it prints (null) instead.
  front()->setLockError(platform::CameraError{
      "locked elsewhere", {{"NSLocalizedDescription", "The device is in use."}}});
  capture->korvu_allocateAndStart(sink);
  capture->setEnable(true);
  EXPECT_TRUE(
      logs.has("KORVU-DH-ERROR-CAMERA-Failed to lock device <CaptureDevice [Front "
               "Camera][headless.front]>. Error: "
               "{\"NSLocalizedDescription\":\"The device is in use.\"}"));
  // A failed lock prevents the start altogether, unlike a failed input, which leaves a running
  // session that has nothing to deliver.
  EXPECT_FALSE(capture->captureSession()->isRunning());
  EXPECT_EQ(camera->deliverFrames(3), 0u);
  flush();
  EXPECT_TRUE(sink->frames().empty());
}

TEST_F(CameraFixture, DeniedCameraPermissionRunsWithoutInput) {
  for (auto status :
       {platform::AuthorizationStatus::Denied, platform::AuthorizationStatus::Restricted}) {
    appInfo->setAuthorizationStatus(platform::CaptureMediaType::Video, status);
    // Cleared in each round so that the second status cannot pass on the line logged for the
    // first.
    logs.clear();
    capture->korvu_allocateAndStart(sink);
    capture->setEnable(true);
    EXPECT_TRUE(
        logs.has("KORVU-DH-ERROR-CAMERA-Failed to create front camera input: The app is "
                 "not authorized to use Front Camera."));
    // When the input could not be created, the capture must not go on to try adding it, so only
    // the first failure is logged.
    EXPECT_FALSE(logs.contains("Cannot add camera"));
    auto session = capture->captureSession();
    EXPECT_TRUE(session->inputs().empty());
    EXPECT_TRUE(session->isRunning());
    EXPECT_EQ(camera->deliverFrames(2), 0u);
    flush();
    EXPECT_TRUE(sink->frames().empty());
    // Returns the capture to the disabled state, so the next round builds a new session under the
    // other status.
    capture->setEnable(false);
  }
}

TEST_F(CameraFixture, InputThatCannotBeMadeOrAddedIsLogged) {
  front()->setInputError("Cannot open the camera.");
  capture->setEnable(true);
  EXPECT_TRUE(logs.has(
      "KORVU-DH-ERROR-CAMERA-Failed to create front camera input: Cannot open the camera."));

  // The input can now be created, which lets the second attempt reach the add step. Enabling again
  // replaces the session from the first attempt, so no disable is needed between them.
  front()->setInputError(std::nullopt);
  camera->setRefusesInputs(true);
  camera->setRefusesOutputs(true);
  capture->setEnable(true);
  // A refused input does not end the setup: the output is still tried, and its refusal is logged
  // as well.
  EXPECT_TRUE(logs.has("KORVU-DH-ERROR-CAMERA-Cannot add camera as an input to the session."));
  EXPECT_TRUE(logs.has("KORVU-DH-ERROR-CAMERA-Video data output unsupported."));
  EXPECT_TRUE(capture->captureSession()->outputs().empty());
  EXPECT_EQ(camera->deliverFrames(1), 0u);
}

TEST_F(CameraFixture, ConnectionWithoutOrientationOrMirroringIsLeftAsItIs) {
  front()->setConnectionSupport(false, false);
  capture->setEnable(true);
  auto connection = capture->videoConnection();
  ASSERT_NE(connection, nullptr);
  // 0 is the value left when no orientation was applied, against 1 for portrait. The connection
  // itself still exists and is kept.
  EXPECT_EQ(capture->videoOrientation(), 0);
  EXPECT_FALSE(connection->isVideoMirrored());
}

}  // namespace
