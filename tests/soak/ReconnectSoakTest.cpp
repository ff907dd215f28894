// The cloud view's signalling reconnects, many times over, against the simulator over loopback:
// memory, threads and file descriptors stay flat. The RTC side is the fake room, so that each
// cycle is the socket's: dropped by the service, reopened after the (shortened) reconnection
// delay, CONNECT sent and answered, the room left and joined again, the session ready again.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cloud/OmbrelView.h"
#include "core/rtc/DigitalHumanRtcView.h"
#include "core/session/DigitalHumanView.h"
#include "core/signalling/DigitalHumanClient.h"
#include "core/util/DHLogger.h"
#include "core/widget/DHWidgetWebView.h"
#include "platform/AppInfo.h"
#include "platform/Image.h"
#include "platform/ImageView.h"
#include "platform/RunLoop.h"
#include "platform/Window.h"
#include "sim/Simulator.h"
#include "testsupport/FakeKorvuRoom.h"
#include "testsupport/MediaGrant.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DH_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DH_SANITIZED_BUILD 1
#endif
#endif

namespace {

using namespace std::chrono_literals;

constexpr int kWarmUpCycles = 30;
constexpr int kCycles = 1000;

struct Usage {
  long rssKb = 0;
  long threads = 0;
  long fds = 0;
};

long statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

Usage usage() {
  // Freed heap pages go back to the system first, so the figure is what is still held.
  malloc_trim(0);
  Usage u;
  u.rssKb = statusField("VmRSS");
  u.threads = statusField("Threads");
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++u.fds;
  }
  return u;
}

// Counts what the host hears, without keeping it.
class ReadyCounter : public ombrel::OmbrelDelegate {
 public:
  void onOmbrelEventUpdate(int32_t event, const tavelin::DHEventObject& obj) override {
    if (event == ombrel::DH_CLOUD_MODULES_LOADED && obj.isJson() && obj.json() == true) ++ready;
  }
  std::atomic<int> ready{0};
};

class ReconnectSoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tavelin::DHLogger::setConsoleSink([](std::string_view) {});
    tavelin::DigitalHumanClient::setReconnectDelayForTesting(0ms);
    tavelin::DigitalHumanRtcView::resetStatus();
    loop = platform::RunLoop::create(platform::RunLoop::ClockKind::Virtual);
    platform::RunLoop::setMain(loop);
    rooms = testsupport::FakeKorvuRoomFactory::install();
    app = testsupport::installAppWithMediaGranted();
    dhsim::SimulatorOptions options;
    options.serveRoom = false;  // the fake room stands in for the RTC side
    sim = std::make_unique<dhsim::Simulator>(options);
    ASSERT_TRUE(sim->start());
    settings = ombrel::OmbrelSettings::create();
    settings->webSocketUrl = sim->url();
    settings->showWidget = false;  // signalling and session only: the page takes no part
    window = platform::Window::create({0, 0, 400, 800});
    host = std::make_shared<ReadyCounter>();
  }

  void TearDown() override {
    if (view) view->removeFromSuperview();
    view.reset();
    window.reset();
    loop->runUntilIdle();
    sim.reset();
    testsupport::FakeKorvuRoomFactory::uninstall();
    platform::AppInfo::setShared(nullptr);
    tavelin::DigitalHumanRtcView::resetStatus();
    platform::RunLoop::setMain(nullptr);
    tavelin::DigitalHumanClient::setReconnectDelayForTesting(std::nullopt);
    tavelin::DHLogger::setConsoleSink({});
  }

  // The room of the latest login has joined: its video shows, and the session is ready again.
  bool roomJoinedAndReady() {
    const int before = host->ready.load();
    if (!loop->runUntil([&] {
          auto room = rooms->lastRoom();
          return room && room->loggedIn();
        })) {
      return false;
    }
    rooms->lastRoom()->raiseVideoSize(720, 1280);
    return loop->runUntil([&] { return host->ready.load() > before; });
  }

  // One reconnect cycle: the service drops the socket (alternately a reset and a close frame).
  bool cycle(int i) {
    sim->clearRecords();
    rooms->forgetRooms();
    if (i % 2 == 0) {
      sim->resetConnections();
    } else {
      sim->closeConnections(0, 1001);
    }
    if (!roomJoinedAndReady() || !loop->runUntil([&] { return sim->openSessions() == 1; }))
      return false;
    // A second passes before the next drop, so the timers the client invalidated (the heartbeat
    // of each socket) fall due and leave the loop, as they do in real time.
    loop->advance(1s);
    return true;
  }

  std::shared_ptr<platform::RunLoop> loop;
  std::shared_ptr<testsupport::FakeKorvuRoomFactory> rooms;
  std::shared_ptr<platform::HeadlessAppInfo> app;
  std::unique_ptr<dhsim::Simulator> sim;
  std::shared_ptr<ombrel::OmbrelSettings> settings;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<ReadyCounter> host;
  std::shared_ptr<ombrel::OmbrelView> view;
};

TEST_F(ReconnectSoakTest, ThousandReconnectsKeepMemoryThreadsAndDescriptorsFlat) {
  view = ombrel::OmbrelView::initWithFrame({0, 0, 400, 800}, settings, nullptr);
  view->delegate = host;
  window->addSubview(view);
  ASSERT_TRUE(roomJoinedAndReady());

  for (int i = 0; i < kWarmUpCycles; ++i) ASSERT_TRUE(cycle(i)) << "warm-up cycle " << i;
  const Usage before = usage();
  for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(cycle(i)) << "cycle " << i;
  const Usage after = usage();

  std::printf("reconnect soak: %d cycles: RSS %ld -> %ld kB, threads %ld -> %ld, fds %ld -> %ld\n",
              kCycles, before.rssKb, after.rssKb, before.threads, after.threads, before.fds,
              after.fds);
  EXPECT_EQ(host->ready.load(), 1 + kWarmUpCycles + kCycles);
  EXPECT_TRUE(view->isWsConnect);
  EXPECT_LE(std::abs(after.threads - before.threads), 2);
  EXPECT_LE(std::abs(after.fds - before.fds), 2);
#ifndef DH_SANITIZED_BUILD
  // Sanitizer builds hold freed memory in quarantine; their leak checker covers memory there.
  EXPECT_LE(std::abs(after.rssKb - before.rssKb), 1024);
#endif
}

}  // namespace
