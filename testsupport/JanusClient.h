// A blocking Janus API client for tests: one WebSocket ("janus-protocol", or
// "janus-admin-protocol" for the admin API) on which a test sends requests and waits for their
// final answers, to look at a Janus server from outside the kit (who is in a room, which
// sessions live).
//
// Runs on the tests' WebSocket client (SimClient). One thread at a time. Every wait is bounded by
// `timeout` (a safety limit); a request that gets no answer in time returns a null JSON value. Owns
// its socket; the destructor closes it.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace testsupport {

class SimClient;

class JanusClient {
 public:
  JanusClient();
  ~JanusClient();
  JanusClient(const JanusClient&) = delete;
  JanusClient& operator=(const JanusClient&) = delete;

  // Opens the WebSocket; false when the server cannot be reached.
  bool connect(const std::string& host, int port, bool admin = false,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Sends `msg` with a fresh "transaction" and returns the answer with that transaction that
  // is not an "ack" ("success", "error", or the plugin's "event"). Messages with other
  // transactions and asynchronous events are skipped.
  nlohmann::json request(nlohmann::json msg,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Shorthands on a session with one VideoRoom handle, made on first use.
  // A VideoRoom request on that handle; the plugin's "data" of the answer (null on failure).
  nlohmann::json videoroom(const nlohmann::json& body);
  // The same with an SDP (`jsep`: {type, sdp}, or null for none); the whole answer, so the
  // plugin's "event" with Janus's own "jsep", or an "error" (null when none came).
  nlohmann::json videoroomMessage(const nlohmann::json& body, const nlohmann::json& jsep);
  // A trickle candidate on that handle ({sdpMLineIndex, candidate}, or {completed: true});
  // true once Janus has acknowledged it.
  bool trickle(const nlohmann::json& candidate);

 private:
  nlohmann::json exchange(nlohmann::json msg, std::chrono::milliseconds timeout, bool ackIsAnswer);
  bool ensureHandle();

  std::unique_ptr<SimClient> socket_;
  uint64_t tx_ = 0;
  uint64_t session_ = 0;
  uint64_t handle_ = 0;
};

}  // namespace testsupport
