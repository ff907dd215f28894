#include "apps/dh-demo/EmbeddedService.h"

#include <cstdlib>

namespace dhdemo {

EmbeddedService::~EmbeddedService() { stop(); }

bool EmbeddedService::start(std::string& error) {
  room_ = std::make_unique<dhsim::RoomServer>();
  if (!room_->start()) {
    error = "cannot start the embedded RTC room server on 127.0.0.1";
    return false;
  }
  dhsim::SimulatorOptions options;
  options.roomUrl = room_->url();
  // Runs on the simulator's I/O thread; the room server may be called from any thread.
  options.onTicket = [room = room_.get()](const dhsim::RoomTicket& ticket) {
    uint64_t feed = std::strtoull(ticket.feedId.c_str(), nullptr, 10);
    room->addRoom(ticket.roomName, feed, ticket.clientToken);
  };
  sim_ = std::make_unique<dhsim::Simulator>(options);
  if (!sim_->start()) {
    error = "cannot start the embedded service simulator on 127.0.0.1";
    return false;
  }
  return true;
}

void EmbeddedService::stop() {
  if (sim_) sim_->stop();
  if (room_) room_->stop();
}

std::string EmbeddedService::url() const { return sim_ ? sim_->url() : std::string(); }
std::string EmbeddedService::widgetUrl() const { return sim_ ? sim_->widgetUrl() : std::string(); }
std::string EmbeddedService::roomUrl() const { return room_ ? room_->url() : std::string(); }

}  // namespace dhdemo
