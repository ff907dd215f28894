// The service dh-demo talks to when no --url is given: the simulator (signalling and widget
// page) and its RTC room, both on free loopback ports, with every room the simulator hands out
// registered in the room server so the kit can join it.
//
// Threads: start() and stop() from one thread; the servers run on I/O threads of their own.
// Ownership: owns both servers; the destructor stops them (the simulator first).
#pragma once

#include <memory>
#include <string>

#include "sim/RoomServer.h"
#include "sim/Simulator.h"

namespace dhdemo {

class EmbeddedService {
 public:
  EmbeddedService() = default;
  ~EmbeddedService();
  EmbeddedService(const EmbeddedService&) = delete;
  EmbeddedService& operator=(const EmbeddedService&) = delete;

  // False (with a one-line reason in `error`) when a server cannot start.
  bool start(std::string& error);
  void stop();

  std::string url() const;        // the signalling URL
  std::string widgetUrl() const;  // the widget page
  std::string roomUrl() const;    // the RTC room

 private:
  // Declared first, so it outlives the simulator that registers rooms in it.
  std::unique_ptr<dhsim::RoomServer> room_;
  std::unique_ptr<dhsim::Simulator> sim_;
};

}  // namespace dhdemo
