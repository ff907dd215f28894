// The simulator's RTC room: the server side of the Janus VideoRoom subset that the kit's RTC
// library speaks, over WebSocket (subprotocol "janus-protocol", path "/janus"). Sessions,
// keepalives, videoroom handles, publishers joining and publishing, subscribers joining a feed
// and starting, configure (audio/video on/off), trickle, leave, detach, destroy.
//
// With options.media the room is a real WebRTC peer over loopback (see RoomMedia.h): it answers
// a publisher's offer and measures the camera and microphone it receives (receivedMedia()), and
// offers the digital human's feed (VP8 and Opus, drawn and voiced by the Avatar) to subscribers;
// candidates are trickled both ways, "webrtcup" follows the DTLS connection and "media" the
// first decoded audio and video. A client whose SDP carries no ICE credentials or fingerprint
// (one that tests only signalling) is answered as without media. Without options.media, SDP is
// exchanged with placeholder contents and media is reported as flowing at once. Either way the
// subscriber's offer carries the video size in an "a=imageattr" line.
//
// The digital human is a publisher in every room: its feed id is the one registered with
// addRoom() for the room (as handed out in the CONNECT reply), or options.defaultFeedId. It joins
// when the first client joins the room (a "publishers" event after "joined"), or is listed in
// "joined" when options.digitalHumanPresent is set.
//
//   dhsim::RoomServer room;
//   ASSERT_TRUE(room.start());                  // ws://127.0.0.1:<free port>/janus
//   room.addRoom("room-1", 4242);
//   ... log a client into room.url() ...
//   ASSERT_TRUE(room.waitFor([](auto& r) { return RoomServer::has(r, RoomRecord::Kind::Subscribe);
//   })); room.hangUp();                              // the client's publisher handle gets "hangup"
//
// Threads: one I/O thread of its own. Every public operation may be called from any thread;
// commands take effect before they return. Records are kept under a mutex.
// Ownership: the caller owns the server; the destructor stops it and joins the thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/Avatar.h"
#include "sim/RoomMedia.h"

namespace dhsim {

struct RoomServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port
  uint64_t defaultFeedId = 1000;
  std::string digitalHumanName = "digital-human";
  bool digitalHumanPresent = false;  // already in the room before the first client joins
  int videoWidth = 720;
  int videoHeight = 1280;
  bool verbose = false;  // one line per message on stderr
  // Real media over loopback (see above); off: placeholder SDP only.
  bool media = false;
  int fps = 30;
  // Draws and voices the feed; empty: Avatar::create().
  std::shared_ptr<Avatar> avatar;
};

// What a client asked, in arrival order.
struct RoomRecord {
  enum class Kind {
    Connected,  // a WebSocket session was accepted
    Create,     // session created
    Keepalive,
    Attach,       // a videoroom handle
    Join,         // as publisher: room, id, display
    Publish,      // audio, video
    Configure,    // publisher configure (mute/unmute): audio, video as asked (-1: not given)
    Subscribe,    // join as subscriber: room, feed
    Start,        // subscriber start (answer given)
    RemoteMedia,  // subscriber configure: audio, video as asked (-1: not given)
    Leave,        // publisher or subscriber leave (feed set for a subscriber)
    Unpublish,
    Detach,
    Destroy,
    Disconnected,  // the WebSocket session ended
    Trickle,       // a remote candidate (or the end of them) for a handle
  };
  Kind kind = Kind::Create;
  int connection = 0;  // 1, 2, ... in accept order
  uint64_t session = 0;
  uint64_t handle = 0;
  std::string room;
  uint64_t id = 0;    // the publisher's id (Join)
  uint64_t feed = 0;  // Subscribe, Start, RemoteMedia, Leave of a subscriber
  std::string display;
  std::string token;  // the session's "token", if it sent one
  int audio = -1;     // -1 not given, 0 false, 1 true
  int video = -1;
  std::string body;  // the plugin request's body as JSON text
};

const char* kindName(RoomRecord::Kind kind);

class RoomServer {
 public:
  static constexpr const char* kPath = "/janus";
  static constexpr const char* kSubprotocol = "janus-protocol";

  explicit RoomServer(RoomServerOptions options = {});
  ~RoomServer();
  RoomServer(const RoomServer&) = delete;
  RoomServer& operator=(const RoomServer&) = delete;

  // Binds and starts the I/O thread. False (and a line on stderr) when the address cannot be
  // bound.
  bool start();
  // Closes every connection and the listener, joins the thread. Idempotent.
  void stop();
  bool running() const;
  uint16_t port() const;
  // "ws://127.0.0.1:<port>/janus"
  std::string url() const;

  // The digital human's feed id in `room` (and, when `token` is not empty, the token a client
  // must present in its session to join this room; other tokens get error 433).
  void addRoom(const std::string& room, uint64_t feedId, const std::string& token = "");
  // The size announced to new subscriptions; active subscriptions are renegotiated ("updated")
  // with the new size, except those with real media, whose frames change size mid-stream.
  void setVideoSize(int width, int height);

  // Speaks `text` as the digital human (empty: stops speaking).
  void say(const std::string& text);
  // What the room has received from the clients' publishers (media rooms only).
  ReceivedMedia receivedMedia() const;
  // Video frames the feed has sent so far (media rooms only).
  uint64_t feedFramesSent() const;

  // ---- Faults. `connection` 0: every open session. ----
  // Media rooms: while set, the feed sends no video frames (its audio goes on).
  void stallMedia(bool stalled);
  // Media rooms: the room stops answering the client's connectivity checks on every peer of
  // the client (its ICE streams are removed).
  void dropIce(int connection = 0);
  // "hangup" (reason "Close PC") on the client's publisher handles.
  void hangUp(int connection = 0);
  // "timeout" for the client's session, as when the server timed it out.
  void sessionTimeout(int connection = 0);
  // While off, keepalives get no "ack".
  void setAnswerKeepalives(bool answer);
  // While off, requests other than keepalives get no answer at all.
  void setAnswerRequests(bool answer);
  // The publisher's media is reported as not received ("media", receiving false).
  void publishError(int connection = 0);
  // While set, every subscription is refused as a duplicate (error 425). A client subscribing
  // to a feed it already holds is refused so too.
  void setDuplicateSubscription(bool duplicate);
  // While set, subscriber "configure" requests fail (error 499) instead of succeeding.
  void setRemoteMediaOperationFails(bool fail);
  // Closes the clients' WebSockets with close code 1011 (the signalling server failed).
  void failSignal(int connection = 0);
  // "hangup" with `reason` on every handle of the client.
  void failMedia(int connection = 0, const std::string& reason = "ICE failed");
  // The digital human leaves every room ("unpublished" and "leaving" to every publisher).
  void digitalHumanLeave();
  // The digital human joins again where it left.
  void digitalHumanJoin();
  // Drops every connection without a close frame.
  void dropConnections(int connection = 0);
  // While set, WebSocket upgrades are refused with HTTP 503.
  void setRefuseUpgrades(bool refuse);

  // ---- Records ----
  std::vector<RoomRecord> records() const;
  std::vector<RoomRecord> records(RoomRecord::Kind kind) const;
  void clearRecords();
  // Blocks until `done(records)` is true or `limit` has passed (a safety limit, not a timing).
  // `done` runs under the records' lock and must not call into the server.
  bool waitFor(const std::function<bool(const std::vector<RoomRecord>&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Until `count` records of `kind` exist.
  bool waitForKind(RoomRecord::Kind kind, size_t count = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  static size_t count(const std::vector<RoomRecord>& records, RoomRecord::Kind kind);
  int openSessions() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace dhsim
