#include "apps/dh-demo/EmbeddedService.h"

namespace dhdemo {

EmbeddedService::~EmbeddedService() { stop(); }

bool EmbeddedService::start(std::string& error) {
  dhsim::SimulatorOptions options;
  // The digital human is seen and heard: the room is a real media peer over loopback.
  options.roomOptions.media = true;
  sim_ = std::make_unique<dhsim::Simulator>(std::move(options));
  if (!sim_->start()) {
    error = "cannot start the embedded service simulator on 127.0.0.1";
    return false;
  }
  return true;
}

void EmbeddedService::stop() {
  if (sim_) sim_->stop();
}

std::string EmbeddedService::url() const { return sim_ ? sim_->url() : std::string(); }
std::string EmbeddedService::widgetUrl() const { return sim_ ? sim_->widgetUrl() : std::string(); }
std::string EmbeddedService::roomUrl() const { return sim_ ? sim_->roomUrl() : std::string(); }

}  // namespace dhdemo
