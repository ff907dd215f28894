/*
 * Carries request/answer exchanges with a Janus server over one WebSocket, blocking the caller
 * until the matching reply arrives. Public calls funnel into exchange(), which tags each message
 * with a transaction and reads frames until that tag comes back. connect() has to come first; the
 * session and plugin handle are then created on demand by ensureHandle() and reused by later
 * VideoRoom and trickle calls.
 */
#include "testsupport/JanusClient.h"

#include "testsupport/SimClient.h"

namespace testsupport {

using json = nlohmann::json;

namespace {

// Clamped at zero, so a passed deadline never yields a negative wait. With a 5000 ms budget and
// 1200 ms spent, 3800 ms remain.
std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
  auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

}  // namespace

JanusClient::JanusClient() = default;

JanusClient::~JanusClient() {
  if (socket_ && socket_->isOpen()) {
    // Destroying the session explicitly frees it at once, where a mere disconnect can leave it
    // waiting to be reclaimed.
    if (session_) request({{"janus", "destroy"}, {"session_id", session_}});
    socket_->abort();
  }
}

bool JanusClient::connect(const std::string& host, int port, bool admin,
                          std::chrono::milliseconds timeout) {
  socket_ = std::make_unique<SimClient>();
  if (!socket_->setAddress(host)) return false;
  socket_->setSubprotocol(admin ? "janus-admin-protocol" : "janus-protocol");
  return socket_->connect(static_cast<uint16_t>(port), admin ? "/admin" : "/janus", nullptr,
                          nullptr, host, timeout);
}

json JanusClient::request(json msg, std::chrono::milliseconds timeout) {
  return exchange(std::move(msg), timeout, false);
}

json JanusClient::exchange(json msg, std::chrono::milliseconds timeout, bool ackIsAnswer) {
  if (!socket_ || !socket_->isOpen()) return nullptr;
  const std::string tx = "probe" + std::to_string(++tx_);
  msg["transaction"] = tx;
  // One deadline covers the send and all reads, so skipped frames don't extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!socket_->send(msg.dump(), false, left(deadline))) return nullptr;
  for (;;) {
    SimFrame frame = socket_->read(left(deadline));
    if (frame.ec == boost::asio::error::timed_out) {
      // The read was given up; so is the connection.
      socket_->abort();
      return nullptr;
    }
    if (!frame.ok) return nullptr;
    json reply = frame.parsed();
    // Non-matching messages are dropped, not queued for a later call.
    if (!reply.is_object() || reply.value("transaction", "") != tx) continue;
    if (reply.value("janus", "") == "ack" && !ackIsAnswer) continue;
    return reply;
  }
}

// Zero ids mean "not made yet". If attaching fails, the session is kept and the next call retries
// only the attach.
bool JanusClient::ensureHandle() {
  if (!session_) {
    json created = request({{"janus", "create"}});
    if (created.value("janus", "") != "success") return false;
    session_ = created["data"]["id"].get<uint64_t>();
  }
  if (!handle_) {
    json attached = request(
        {{"janus", "attach"}, {"session_id", session_}, {"plugin", "janus.plugin.videoroom"}});
    if (attached.value("janus", "") != "success") return false;
    handle_ = attached["data"]["id"].get<uint64_t>();
  }
  return true;
}

json JanusClient::videoroom(const json& body) {
  json reply = videoroomMessage(body, nullptr);
  if (!reply.is_object() || !reply.contains("plugindata")) return nullptr;
  return reply["plugindata"].value("data", json());
}

json JanusClient::videoroomMessage(const json& body, const json& jsep) {
  if (!ensureHandle()) return nullptr;
  json msg{{"janus", "message"}, {"session_id", session_}, {"handle_id", handle_}, {"body", body}};
  if (!jsep.is_null()) msg["jsep"] = jsep;
  return request(std::move(msg));
}

bool JanusClient::trickle(const json& candidate) {
  if (!ensureHandle()) return false;
  // Janus answers a trickle with just an "ack", so here the ack must end the wait.
  json reply = exchange({{"janus", "trickle"},
                         {"session_id", session_},
                         {"handle_id", handle_},
                         {"candidate", candidate}},
                        std::chrono::seconds(5), true);
  return reply.value("janus", "") == "ack";
}

}  // namespace testsupport
