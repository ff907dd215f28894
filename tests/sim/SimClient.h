// The simulator tests' names for the bare WebSocket client of testsupport (compiled once there)
// and the libraries they compare its errors with.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>

#include "testsupport/SimClient.h"

namespace simtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::json;
using namespace std::chrono_literals;

using Frame = testsupport::SimFrame;
using testsupport::httpGet;
using testsupport::HttpResult;
using testsupport::SimClient;
using testsupport::TlsSimClient;

}  // namespace simtest
