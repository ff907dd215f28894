// The sample host app: embeds one OmbrelView in a headless window, connects it to the service
// (the embedded simulator unless --url is given), runs the main loop and prints what happens as
// a timeline: cloud and session events by name with their values, every service message, every
// script handed to the widget page, heartbeat latency, media states and what the digital
// human's media does (DemoMedia: first frame, size, speaking, statistics; snapshot, recording).
// Questions and renders from the command line go out once the session is ready; lines from standard
// input are questions or slash commands.
//
//   DemoTimeline timeline(stdout);
//   auto app = std::make_shared<DemoApp>(options, timeline);
//   return app->run();   // 0: the session became ready; 1: it never did, or was refused
//
// Main thread: run() installs the process-wide platform pieces (app info, web view maker,
// socket options, log callbacks), runs the main run loop until the end and puts them back.
// The kit calls onMeidaStatus() and onCameraRecord() on its own threads; they only print and
// count. Owned by std::shared_ptr (the view holds it weakly as its listener).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/dh-demo/DemoMedia.h"
#include "apps/dh-demo/DemoOptions.h"
#include "apps/dh-demo/DemoTimeline.h"
#include "cloud/OmbrelDelegate.h"
#include "cloud/OmbrelView.h"
#include "core/session/DigitalHumanView.h"
#include "core/widget/DHWidgetWebView.h"
#include "platform/Image.h"
#include "platform/ImageView.h"
#include "platform/RunLoop.h"
#include "platform/Window.h"

namespace dhdemo {

class DemoApp : public ombrel::OmbrelDelegate, public std::enable_shared_from_this<DemoApp> {
 public:
  static constexpr int kExitReady = 0;
  static constexpr int kExitFailed = 1;
  // How long the session may take to become ready.
  static constexpr auto kReadyLimit = std::chrono::seconds(30);
  // How long a question or render waits for its reply before it is given up.
  static constexpr auto kReplyLimit = std::chrono::seconds(15);

  DemoApp(DemoOptions options, DemoTimeline& timeline);
  ~DemoApp() override;

  // The whole session; returns the exit status. Call once, on the main thread.
  int run();

  // --- ombrel::OmbrelDelegate
  void onOmbrelEventUpdate(int32_t event, const tavelin::DHEventObject& obj) override;
  void onMessage(const std::string& message) override;
  void onCameraRecord(const platform::Image& image) override;
  void onNetworkStatus(int64_t status) override;
  void onMeidaStatus(int64_t state) override;
  void onCommand(const tavelin::Json& content) override;

 private:
  // Whether `url`'s host is this machine's loopback address.
  static bool onLoopback(const std::string& url);
  // Network rooms (ICE only on 127.0.0.1 when `loopback`) whose media engines the media lines
  // read.
  void installRooms(bool loopback);
  void installPlatform();
  void restorePlatform();
  void onKitLog(bool error, const std::string& message);
  void onScript(const std::string& script);

  void onInputLine(const std::string& line);
  // SIGINT or SIGTERM (by name) arrived: the session ends as with /quit.
  void onStopSignal(const std::string& name);
  void onInputClosed();
  void send(const DemoRequest& request);
  void sendWhenReady(const DemoRequest& request);
  void replyArrived(const std::string& requestId, const std::string& action,
                    const tavelin::Json& body);
  void endIfIdle();
  void onError(const tavelin::DHEventObject& obj);
  // Why the session is not ready after `limit`, from how far it got.
  std::string notReadyReason(const std::string& limit) const;
  void finish(int status, const std::string& reason, const std::string& why);

  DemoOptions options_;
  DemoTimeline& timeline_;
  std::shared_ptr<platform::RunLoop> loop_;
  std::string url_;
  std::string widgetUrl_;
  std::string rtcUrl_;  // from the CONNECT reply
  std::shared_ptr<platform::Window> window_;
  bool desktop_ = false;                         // --desktop, and the backend runs here
  std::shared_ptr<platform::Timer> closeWatch_;  // desktop: the window's close button
  std::shared_ptr<ombrel::OmbrelView> view_;
  std::shared_ptr<DemoMedia> media_;

  // Main thread.
  bool ready_ = false;
  bool finished_ = false;
  bool inputClosed_ = false;
  bool wsConnected_ = false;
  int status_ = kExitFailed;
  std::vector<DemoRequest> waiting_;  // until ready
  std::map<std::string, DemoRequest> unanswered_;

  std::atomic<uint64_t> cameraFrames_{0};
  std::atomic<bool> humanOpened_{false};  // DH_LIB_OPEN seen (from a log line)
  std::atomic<int> closedSeen_{0};        // DH_LIB_CLOSED lines so far
  mutable std::mutex failureMutex_;
  std::string lastFailure_;  // the last connection failure the kit logged
};

}  // namespace dhdemo
