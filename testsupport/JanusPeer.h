// A participant of a Janus VideoRoom made of a GstPeer and a JanusClient of its own, standing
// where the digital human or a viewer of the kit's stream would: it publishes a known pattern
// as a feed, or subscribes to a feed and records what it decodes (GstPeer's results). Its ICE
// uses the root-namespace end of the server's veth pair; its candidates are trickled to Janus,
// and Janus's own arrive in Janus's SDP.
//
//   testsupport::JanusPeer human(janus);
//   ASSERT_TRUE(human.publish(4242, "dh", pattern)) << human.error();
//   ... the kit subscribes to feed 4242 ...
//   testsupport::JanusPeer viewer(janus);
//   ASSERT_TRUE(viewer.subscribe(1001)) << viewer.error();   // the kit's own feed
//   viewer.media().videoFrames() ...
//
// One thread at a time. Every call blocks, bounded by a safety limit. Ownership: owns its
// connection and its peer; the destructor (or leave()) ends its Janus session, so the
// participant leaves the room.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "testsupport/GstPeer.h"
#include "testsupport/JanusClient.h"
#include "testsupport/JanusServer.h"

namespace testsupport {

class JanusPeer {
 public:
  explicit JanusPeer(JanusServer& janus);
  ~JanusPeer();
  JanusPeer(const JanusPeer&) = delete;
  JanusPeer& operator=(const JanusPeer&) = delete;

  // Joins the server's room as publisher `id` and publishes `pattern`. False (error() says
  // why) when Janus refused a step.
  bool publish(int64_t id, const std::string& display, const GstPeer::Pattern& pattern);
  // Stops publishing; the participant stays in the room.
  bool unpublish();
  // Subscribes to every stream of `feed` and answers Janus's offer.
  bool subscribe(int64_t feed);
  // Ends the session: the participant leaves the room and its media stops.
  void leave();

  GstPeer& media() { return *peer_; }
  const std::string& error() const { return error_; }

 private:
  nlohmann::json idValue(int64_t id) const;
  bool connect();
  bool fail(const std::string& step, const nlohmann::json& reply);
  bool trickleAll();

  JanusServer& janus_;
  std::unique_ptr<JanusClient> client_;
  std::unique_ptr<GstPeer> peer_;
  std::string error_;
};

}  // namespace testsupport
