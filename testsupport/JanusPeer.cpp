/*
 * Takes a GstPeer through VideoRoom signalling over a JanusClient that is opened on first use.
 * publish() joins the room, sends a local offer and applies Janus's answer, while subscribe()
 * answers the offer that comes back with its join and then sends start. Both trickle their local
 * candidates only after the descriptions have been exchanged. A failed step leaves its reason in
 * error_, and an opened client stays until leave() or destruction.
 */
#include "testsupport/JanusPeer.h"

namespace testsupport {

using json = nlohmann::json;
using namespace std::chrono_literals;

JanusPeer::JanusPeer(JanusServer& janus)
    : janus_(janus), peer_(std::make_unique<GstPeer>(std::vector{janus.hostAddress()})) {}

JanusPeer::~JanusPeer() { leave(); }

// The type has to match the server's string_ids setting: 4242 goes out as "4242" with string ids
// and as the number 4242 without.
json JanusPeer::idValue(int64_t id) const {
  return janus_.options().stringIds ? json(std::to_string(id)) : json(id);
}

// A failed attempt drops the client again, because a non-null client_ is what marks this peer as
// connected.
bool JanusPeer::connect() {
  if (client_) return true;
  client_ = std::make_unique<JanusClient>();
  if (client_->connect(janus_.address(), janus_.port())) return true;
  client_.reset();
  error_ = "no connection to janus";
  return false;
}

bool JanusPeer::fail(const std::string& step, const json& reply) {
  error_ = step + ": " + (reply.is_null() ? std::string("no answer") : reply.dump());
  return false;
}

// Janus takes our candidates one by one until the end of them.
bool JanusPeer::trickleAll() {
  for (int round = 0; round < 100; ++round) {
    for (auto& c : peer_->takeCandidates(5s)) {
      // An empty candidate marks the end of gathering and goes out as "completed"; nothing after
      // it is sent.
      json candidate = c.candidate.empty()
                           ? json{{"completed", true}}
                           : json{{"sdpMLineIndex", c.mline}, {"candidate", c.candidate}};
      if (!client_->trickle(candidate)) return fail("trickle", candidate);
      if (c.candidate.empty()) return true;
    }
  }
  error_ = "ICE gathering did not complete";
  return false;
}

bool JanusPeer::publish(int64_t id, const std::string& display, const GstPeer::Pattern& pattern) {
  if (!connect()) return false;
  json joined = client_->videoroom({{"request", "join"},
                                    {"ptype", "publisher"},
                                    {"room", janus_.roomId()},
                                    {"id", idValue(id)},
                                    {"display", display}});
  if (joined.value("videoroom", "") != "joined") return fail("join", joined);
  peer_->offer(pattern);
  auto offer = peer_->waitLocalSdp(20s);
  if (!offer) {
    error_ = "no offer made";
    return false;
  }
  json reply = client_->videoroomMessage({{"request", "publish"}, {"display", display}},
                                         {{"type", "offer"}, {"sdp", *offer}});
  // contains() is also false on a null reply, so silence and a refusal both end here.
  if (!reply.contains("jsep") || !reply["jsep"].contains("sdp")) return fail("publish", reply);
  peer_->setAnswer(reply["jsep"]["sdp"].get<std::string>());
  return trickleAll();
}

bool JanusPeer::unpublish() {
  if (!client_) return false;
  json reply = client_->videoroom({{"request", "unpublish"}});
  return reply.value("unpublished", "") == "ok" || fail("unpublish", reply);
}

bool JanusPeer::subscribe(int64_t feed) {
  if (!connect()) return false;
  json reply = client_->videoroomMessage({{"request", "join"},
                                          {"ptype", "subscriber"},
                                          {"room", janus_.roomId()},
                                          {"streams", json::array({{{"feed", idValue(feed)}}})}},
                                         nullptr);
  if (!reply.contains("jsep") || !reply["jsep"].contains("sdp")) return fail("subscribe", reply);
  peer_->answer(reply["jsep"]["sdp"].get<std::string>());
  auto answer = peer_->waitLocalSdp(20s);
  if (!answer) {
    error_ = "no answer made";
    return false;
  }
  json started =
      client_->videoroomMessage({{"request", "start"}}, {{"type", "answer"}, {"sdp", *answer}});
  // videoroomMessage() returns the whole message, so the plugin's result is read from under
  // plugindata.data.
  if (!started.contains("plugindata") ||
      started["plugindata"]["data"].value("started", "") != "ok") {
    return fail("start", started);
  }
  return trickleAll();
}

// Only the client goes; peer_ stays, so media() remains valid afterwards.
void JanusPeer::leave() { client_.reset(); }

}  // namespace testsupport
