// Helpers shared by the widget tests: a virtual main loop, a navigation recorder and a port on
// 127.0.0.1 that refuses connections.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/WebView.h"

namespace widgettest {

// Installs a virtual-clock main loop for the lifetime of the object.
struct VirtualMainLoop {
  VirtualMainLoop() : loop(platform::RunLoop::create(platform::RunLoop::ClockKind::Virtual)) {
    platform::RunLoop::setMain(loop);
  }
  ~VirtualMainLoop() {
    loop->runUntilIdle();
    platform::RunLoop::setMain(nullptr);
  }
  std::shared_ptr<platform::RunLoop> loop;
};

// Records navigation callbacks as short words: "start", "commit", "finish",
// "fail-provisional <code>", "fail <code>".
class NavigationRecorder : public platform::WebViewNavigationDelegate {
 public:
  void didStartProvisionalNavigation(platform::WebView&, platform::Navigation) override {
    events.push_back("start");
  }
  void didCommitNavigation(platform::WebView&, platform::Navigation) override {
    events.push_back("commit");
  }
  void didFinishNavigation(platform::WebView&, platform::Navigation) override {
    events.push_back("finish");
  }
  void didFailProvisionalNavigation(platform::WebView&, platform::Navigation,
                                    const platform::WebViewError& error) override {
    events.push_back("fail-provisional " + std::to_string(error.code));
    lastError = error;
  }
  void didFailNavigation(platform::WebView&, platform::Navigation,
                         const platform::WebViewError& error) override {
    events.push_back("fail " + std::to_string(error.code));
    lastError = error;
  }
  std::vector<std::string> events;
  platform::WebViewError lastError;
};

// A TCP port on 127.0.0.1 that is bound but never listens, so connecting to it is refused
// (and no other test can take the port while this object lives).
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
  }
  ~RefusedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/cloud/mobile/widget") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace widgettest
