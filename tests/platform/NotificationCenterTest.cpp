/*
 * Checks that notifications are queued by a post and handed to observers when the main run loop
 * runs. What counts is therefore the set of observers at delivery, not at posting: one removed, or
 * whose owner has gone, in between is not called. Handlers append to a shared list, which shows
 * both who was called and in what order.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/headless/HeadlessKeyboard.h"

using platform::Notification;
using platform::NotificationCenter;
using platform::Rect;
using platform::RunLoop;

class NotificationCenterTest : public ::testing::Test {
 protected:
  void SetUp() override { RunLoop::setMain(loop); }
  void TearDown() override { RunLoop::setMain(nullptr); }
  // Created with the fixture, before SetUp installs it as the main loop.
  std::shared_ptr<RunLoop> loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  std::shared_ptr<NotificationCenter> center = NotificationCenter::create();
  std::vector<std::string> seen;
};

TEST_F(NotificationCenterTest, DeliversOnTheMainLoopWithTheKeyboardFrame) {
  Rect frame;
  center->addObserver(platform::kKeyboardWillShowNotification, [&](const Notification& n) {
    seen.push_back("show");
    frame = n.keyboardFrameEnd;
  });
  center->addObserver(platform::kKeyboardWillHideNotification,
                      [&](const Notification&) { seen.push_back("hide"); });
  platform::headless::HeadlessKeyboard::show({0, 500, 400, 300}, center);
  platform::headless::HeadlessKeyboard::hide({0, 800, 400, 300}, center);
  EXPECT_TRUE(seen.empty());  // never synchronously
  loop->runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"show", "hide"}));
  EXPECT_EQ(frame, Rect(0, 500, 400, 300));
}

// One post reaches three registrations, yet only the first handler runs: it removes the second in
// mid-delivery, and the third is removed before the loop runs. One observer is left.
TEST_F(NotificationCenterTest, RemovedObserversAreNotCalled) {
  const std::string name = platform::kKeyboardWillShowNotification;
  // Declared ahead of the first handler, which captures it by reference and reads the real token
  // only at delivery, after it has been assigned.
  NotificationCenter::Token second = 0;
  auto first = center->addObserver(name, [&](const Notification&) {
    seen.push_back("first");
    center->removeObserver(second);  // removed during the delivery
  });
  second = center->addObserver(name, [&](const Notification&) { seen.push_back("second"); });
  auto third = center->addObserver(name, [&](const Notification&) { seen.push_back("third"); });
  EXPECT_NE(first, second);
  center->post({name});
  center->removeObserver(third);  // removed after posting, before delivery
  center->removeObserver(third);  // twice: ignored
  loop->runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"first"}));
  EXPECT_EQ(center->observerCount(name), 1u);
}

TEST_F(NotificationCenterTest, RegistrationEndsWithItsOwner) {
  const std::string name = platform::kKeyboardWillHideNotification;
  auto owner = std::make_shared<int>(1);
  center->addObserver(name, owner, [&](const Notification&) { seen.push_back("owned"); });
  center->post({name});
  loop->runUntilIdle();
  EXPECT_EQ(center->observerCount(name), 1u);
  // Dropping the last reference ends the registration without a call to removeObserver, so the
  // centre must not keep the owner alive itself.
  owner.reset();
  EXPECT_EQ(center->observerCount(name), 0u);
  center->post({name});
  loop->runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"owned"}));
}

TEST_F(NotificationCenterTest, PostsFromOtherThreadsArriveOnTheMainThread) {
  std::atomic<int> onMain{0};
  center->addObserver("ping", [&](const Notification&) {
    if (RunLoop::isMainThread()) ++onMain;
  });
  // The thread holds its own reference to the centre while it posts.
  std::thread poster([c = center] {
    for (int i = 0; i < 50; ++i) c->post({"ping"});
  });
  // The loop runs while posts are still arriving, and the test waits for all 50 to be counted on
  // the main thread.
  EXPECT_TRUE(loop->runUntil([&] { return onMain.load() == 50; }));
  poster.join();
}

TEST_F(NotificationCenterTest, PendingDeliveryOfADestroyedCentreDoesNothing) {
  center->addObserver("x", [&](const Notification&) { seen.push_back("x"); });
  center->post({"x"});
  // The delivery is already queued here; it must cope with the centre being gone when the loop
  // reaches it.
  center.reset();
  loop->runUntilIdle();
  EXPECT_TRUE(seen.empty());
}

TEST_F(NotificationCenterTest, DefaultCenterUsesTheMainLoopInstalled) {
  auto token = NotificationCenter::defaultCenter()->addObserver(
      platform::kKeyboardWillShowNotification, [&](const Notification&) { seen.push_back("d"); });
  platform::headless::HeadlessKeyboard::show({0, 0, 1, 1});
  loop->runUntilIdle();
  // The handler captures the fixture, so it has to be removed from the default centre before the
  // fixture is destroyed.
  NotificationCenter::defaultCenter()->removeObserver(token);
  EXPECT_EQ(seen, (std::vector<std::string>{"d"}));
}
