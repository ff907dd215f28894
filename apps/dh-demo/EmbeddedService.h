// The service dh-demo talks to when no --url is given: the simulator on a free loopback port,
// with its widget page and its own RTC room (every room it hands out is registered there, so
// the kit can join it with no further set-up).
//
// Threads: start() and stop() from one thread; the servers run on I/O threads of their own.
// Ownership: owns the simulator; the destructor stops it.
#pragma once

#include <memory>
#include <string>

#include "sim/Simulator.h"

namespace dhdemo {

class EmbeddedService {
 public:
  EmbeddedService() = default;
  ~EmbeddedService();
  EmbeddedService(const EmbeddedService&) = delete;
  EmbeddedService& operator=(const EmbeddedService&) = delete;

  // False (with a one-line reason in `error`) when it cannot start.
  bool start(std::string& error);
  void stop();

  std::string url() const;        // the signalling URL
  std::string widgetUrl() const;  // the widget page
  std::string roomUrl() const;    // the RTC room

 private:
  std::unique_ptr<dhsim::Simulator> sim_;
};

}  // namespace dhdemo
