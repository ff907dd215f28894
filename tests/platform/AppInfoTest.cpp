/*
 * Checks the app info that code looks up through a shared instance, and the headless
 * implementation behind it. Tests script that implementation with declared usage texts, a version,
 * authorization states and answers, then read them back. Access requests finish later, on the main
 * run loop, so the fixture installs a loop with a virtual clock and a test must run it before
 * looking at a result.
 */
#include "platform/AppInfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/RunLoop.h"
#include "platform/headless/HeadlessAppInfo.h"

using platform::AppInfo;
using platform::AuthorizationStatus;
using platform::CaptureMediaType;
using platform::HeadlessAppInfo;
using platform::RunLoop;

namespace {

class AppInfoTest : public ::testing::Test {
 protected:
  // The loop has to be installed before a test requests access, since the answers are delivered on
  // it.
  void SetUp() override {
    loop_ = RunLoop::create(RunLoop::ClockKind::Virtual);
    RunLoop::setMain(loop_);
  }
  // Both globals are put back, so an instance installed by one test does not reach the next.
  void TearDown() override {
    AppInfo::setShared(nullptr);
    RunLoop::setMain(nullptr);
  }
  std::shared_ptr<RunLoop> loop_;
};

TEST_F(AppInfoTest, SharedDefaultsToHeadlessWithNothingDeclared) {
  auto info = AppInfo::shared();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->infoValue(AppInfo::kMicrophoneUsageKey), std::nullopt);
  EXPECT_EQ(info->infoValue(AppInfo::kCameraUsageKey), std::nullopt);
  EXPECT_EQ(info->authorizationStatus(CaptureMediaType::Audio), AuthorizationStatus::NotDetermined);
  EXPECT_EQ(info->authorizationStatus(CaptureMediaType::Video), AuthorizationStatus::NotDetermined);
  EXPECT_EQ(info->bundleVersion(), "1.0.0");

  auto mine = std::make_shared<HeadlessAppInfo>();
  AppInfo::setShared(mine);
  EXPECT_EQ(AppInfo::shared(), mine);
  AppInfo::setShared(nullptr);
  // Null brings back a default instance rather than leaving none: shared() is again non-null but
  // differs from mine.
  EXPECT_NE(AppInfo::shared(), mine);
  EXPECT_TRUE(AppInfo::shared());
}

TEST_F(AppInfoTest, DeclarationsAndVersionAreSettable) {
  HeadlessAppInfo info;
  info.setInfoValue("NSCameraUsageDescription", "用于识别");
  info.setInfoValue("NSMicrophoneUsageDescription", "");  // declared, empty text
  info.setBundleVersion("2.3.4");
  EXPECT_EQ(info.infoValue("NSCameraUsageDescription"), "用于识别");
  EXPECT_EQ(info.infoValue("NSMicrophoneUsageDescription"), "");
  EXPECT_EQ(info.bundleVersion(), "2.3.4");
  // Setting nullopt withdraws the declaration, which differs from the empty text above: that one
  // still reads back as declared.
  info.setInfoValue("NSCameraUsageDescription", std::nullopt);
  EXPECT_EQ(info.infoValue("NSCameraUsageDescription"), std::nullopt);
}

TEST_F(AppInfoTest, RequestAccessResolvesNotDeterminedWithTheAnswerOnTheMainLoop) {
  HeadlessAppInfo info;
  info.setRequestAnswer(CaptureMediaType::Audio, true);
  info.setRequestAnswer(CaptureMediaType::Video, false);
  // Optionals tell "not answered yet" from "answered false"; the check for no value before the
  // loop runs depends on this.
  std::optional<bool> audio, video;
  info.requestAccess(CaptureMediaType::Audio, [&](bool granted) {
    EXPECT_TRUE(loop_->isLoopThread());
    audio = granted;
  });
  info.requestAccess(CaptureMediaType::Video, [&](bool granted) { video = granted; });
  EXPECT_FALSE(audio);  // never synchronously
  loop_->runUntilIdle();
  EXPECT_EQ(audio, true);
  EXPECT_EQ(video, false);
  EXPECT_EQ(info.authorizationStatus(CaptureMediaType::Audio), AuthorizationStatus::Authorized);
  EXPECT_EQ(info.authorizationStatus(CaptureMediaType::Video), AuthorizationStatus::Denied);
  EXPECT_EQ(info.requestCount(CaptureMediaType::Audio), 1);

  // Once determined, the answer is not asked for again.
  info.setRequestAnswer(CaptureMediaType::Video, true);
  // Cleared so that the false expected below must come from the second request and not from the
  // first.
  video.reset();
  info.requestAccess(CaptureMediaType::Video, [&](bool granted) { video = granted; });
  loop_->runUntilIdle();
  EXPECT_EQ(video, false);
  EXPECT_EQ(info.requestCount(CaptureMediaType::Video), 1);
}

// The request count covers only real prompts: a restricted state answers false, leaves the count
// at 0 and stays restricted.
TEST_F(AppInfoTest, RequestAccessReportsRestrictedWithoutAskingAndWorksFromAnyThread) {
  HeadlessAppInfo info;
  info.setAuthorizationStatus(CaptureMediaType::Video, AuthorizationStatus::Restricted);
  std::optional<bool> granted;
  std::thread other([&] {
    info.requestAccess(CaptureMediaType::Video, [&](bool g) {
      EXPECT_TRUE(loop_->isLoopThread());
      granted = g;
    });
  });
  // Joining first ensures the request has been made before the loop runs; otherwise the loop could
  // go idle with nothing queued.
  other.join();
  loop_->runUntilIdle();
  EXPECT_EQ(granted, false);
  EXPECT_EQ(info.requestCount(CaptureMediaType::Video), 0);
  EXPECT_EQ(info.authorizationStatus(CaptureMediaType::Video), AuthorizationStatus::Restricted);
}

}  // namespace
