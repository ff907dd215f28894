// The view's camera side: the frame image copy, the view as the RTC library's capture factory
// and as the camera's observer (frames to the room and the listener, the preview, capture
// switched by publishing, pausing and room events).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/rtc/DigitalHumanRtcView.h"
#include "platform/CaptureVideoPreviewLayer.h"
#include "platform/headless/HeadlessCamera.h"
#include "tests/rtc/RtcViewFixture.h"

namespace {

using tavelin::DigitalHumanRtcView;

TEST(RtcViewImage, FrameCopyKeepsStrideAndOutlivesTheFrame) {
  const int width = 4, height = 3;
  const size_t stride = 20;  // four bytes of padding per row
  auto frame = std::make_unique<std::vector<uint8_t>>(stride * height);
  for (size_t i = 0; i < frame->size(); ++i) (*frame)[i] = static_cast<uint8_t>(i);
  auto image = DigitalHumanRtcView::imageFromFrame(frame->data(), width, height, stride);
  frame.reset();  // the frame is recycled
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), width);
  EXPECT_EQ(image->height(), height);
  EXPECT_EQ(image->stride(), stride);
  EXPECT_EQ(image->format(), platform::PixelFormat::BGRX8);
  EXPECT_EQ(image->row(2)[1], 41);
}

TEST(RtcViewImage, BadFramesGiveNoImage) {
  std::vector<uint8_t> pixels(64);
  EXPECT_FALSE(DigitalHumanRtcView::imageFromFrame(nullptr, 4, 4, 16));
  EXPECT_FALSE(DigitalHumanRtcView::imageFromFrame(pixels.data(), 0, 4, 16));
  EXPECT_FALSE(DigitalHumanRtcView::imageFromFrame(pixels.data(), 4, 4, 8));
}

}  // namespace

// --- The view as the library's capture factory and the camera's observer ---------------------

namespace rtctest {
namespace {

using Calls = std::vector<std::string>;

class RtcViewCameraTest : public RtcViewTest {
 protected:
  void SetUp() override {
    RtcViewTest::SetUp();
    camera = platform::HeadlessCamera::create();
    camera->setPacing(platform::HeadlessCameraDevice::Pacing::Manual);
    platform::Camera::setShared(camera);
  }
  void TearDown() override {
    if (auto room = fake ? fake->lastRoom() : nullptr) room->stopExternalCapture();
    RtcViewTest::TearDown();
    platform::Camera::setShared(nullptr);
  }
  bool streaming() const { return camera->frontCamera()->isStreaming(); }
  size_t cameraImages() const {
    auto calls = publicListener->calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(),
                                          std::string("onCameraRecord(<Image 640x480 BGRX8>)")));
  }

  std::shared_ptr<platform::HeadlessCamera> camera;
};

TEST_F(RtcViewCameraTest, FactoryMakesA30FpsCaptureObservedByTheView) {
  auto room = loginView();
  ASSERT_TRUE(room->captureFactory());
  auto device = room->startExternalCapture("external-capturer fps 15");
  ASSERT_TRUE(device);
  EXPECT_TRUE(logs.has(info("RTC-local korvu_create external-capturer fps 15")));
  auto capture = view->externalCameraVideoCapture();
  ASSERT_TRUE(capture);
  EXPECT_EQ(device, std::static_pointer_cast<korvu::KorvuVideoCaptureDevice>(capture));
  EXPECT_EQ(capture->fps(), 30);
  EXPECT_EQ(capture->delegate(), std::static_pointer_cast<tavelin::DHLocalVideoObserverDelegate>(
                                     std::shared_ptr<DigitalHumanRtcView>(view)));
  EXPECT_FALSE(capture->enable());  // capture waits for publishing
  EXPECT_FALSE(streaming());

  // korvu_destroy only logs: the capture stays until the next korvu_create replaces it.
  room->stopExternalCapture();
  EXPECT_TRUE(logs.has(info("RTC-local korvu_destroy")));
  EXPECT_EQ(view->externalCameraVideoCapture(), capture);
  room->startExternalCapture();
  EXPECT_NE(view->externalCameraVideoCapture(), capture);
}

TEST_F(RtcViewCameraTest, PublishingVideoStartsTheCameraAndFramesReachRoomAndListener) {
  auto room = loginView();
  room->startExternalCapture();
  joinAndShow(room);  // re-applies videoPublish: the camera is enabled
  auto capture = view->externalCameraVideoCapture();
  ASSERT_TRUE(capture);
  EXPECT_TRUE(capture->enable());
  ASSERT_TRUE(streaming());
  EXPECT_EQ(camera->deliverFrames(3), 3u);
  ASSERT_TRUE(loop->runUntil([&] { return room->capturedFrames() == 3 && cameraImages() == 3; }));
  EXPECT_EQ(room->lastFrameTime(), (korvu::KorvuMediaTime{2, 30}));
  // The image is a copy: it keeps the frame's pixels after the frame is gone.
  auto frame = room->lastFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width(), 640);
}

TEST_F(RtcViewCameraTest, PauseStopsTheCameraAndResumeRestartsIt) {
  auto room = loginView();
  room->startExternalCapture();
  joinAndShow(room);
  ASSERT_TRUE(streaming());
  view->pause(true);
  EXPECT_FALSE(view->externalCameraVideoCapture()->enable());
  EXPECT_FALSE(streaming());
  EXPECT_TRUE(logs.has(info("CAMERA-external camera video capture enable: 0")));
  view->pause(false);
  EXPECT_TRUE(view->externalCameraVideoCapture()->enable());
  EXPECT_TRUE(streaming());
  view->publishVideoStreaming(false);
  EXPECT_FALSE(streaming());
  EXPECT_FALSE(view->getRtcStatus()->videoPublish);
  // Resuming applies the user's choice: the camera stays off.
  view->pause(false);
  EXPECT_FALSE(streaming());
}

TEST_F(RtcViewCameraTest, JoiningWithoutVideoPublishingSwitchesTheCameraOff) {
  settings->hasVideo = false;
  auto room = loginView();
  room->startExternalCapture();
  view->externalCameraVideoCapture()->setEnable(true);
  ASSERT_TRUE(streaming());
  room->clearCalls();
  room->raiseRoomEvent(101, 1001, "me");
  EXPECT_FALSE(streaming());
  EXPECT_TRUE(room->has("muteCamera()"));
}

TEST_F(RtcViewCameraTest, SessionSetupAttachesThePreviewWhenThereIsOne) {
  auto room = loginView();
  room->startExternalCapture();
  // Without a preview view nothing is drawn.
  view->externalCameraVideoCapture()->setEnable(true);
  loop->runUntilIdle();
  EXPECT_FALSE(view->captureVideoPreviewLayer());
  EXPECT_FALSE(logs.has(info("RTC-onCaptureSessionSetup render local video view")));
  view->externalCameraVideoCapture()->setEnable(false);

  auto preview = platform::ImageView::create({10, 20, 90, 160});
  view->initLocalPreview(preview);
  view->externalCameraVideoCapture()->setEnable(true);
  loop->runUntilIdle();
  EXPECT_TRUE(logs.has(info("RTC-onCaptureSessionSetup render local video view")));
  auto layer = std::dynamic_pointer_cast<platform::CaptureVideoPreviewLayer>(
      view->captureVideoPreviewLayer());
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->session(), view->externalCameraVideoCapture()->captureSession());
  EXPECT_EQ(layer->frame(), (platform::Rect{0, 0, 90, 160}));
  EXPECT_EQ(layer->videoGravity(), platform::VideoGravity::ResizeAspectFill);
  ASSERT_FALSE(preview->layer()->sublayers().empty());
  EXPECT_EQ(preview->layer()->sublayers().back(), layer);
  // The preview view is held weakly.
  std::weak_ptr<platform::ImageView> weak = preview;
  preview.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace rtctest
