// The digital-human service simulator: a WebSocket server on loopback that speaks the signalling
// protocol (CONNECT with RTC room parameters, heartbeat echo, replies to TEXT_QUERY and
// TEXT_RENDER, QUEUE_WAITING, DOWN_CLIENT), serves the widget page over plain HTTP on the same
// port, checks credentials and the handshake token when told to, injects faults on command and
// records everything it receives. It also runs its own RTC room (a RoomServer), hands that out in
// the CONNECT reply and registers every ticket with it, so a client that connects to url() can
// join the room with no further set-up; the size a CONNECT's "parameters" ask for
// ("resolutionWidth", "resolutionHeight", 16 to 4096 each) becomes the room's video size.
//
// Example (a test):
//   dhsim::Simulator sim;  // ws://127.0.0.1:<free port>/cloud/digital-human-demonstration
//   ASSERT_TRUE(sim.start());
//   ... connect a client to sim.url(); its room is at sim.roomServer()->url() ...
//   ASSERT_TRUE(sim.waitForAction("HEART_BEAT"));
//   sim.closeConnections();  // a clean close frame on every open socket
//
// Threads: the server runs on one I/O thread of its own (the room server on another). Every
// public operation may be called from any thread, and all but start(), stop() and the waits
// also from inside the hooks (which run on the I/O thread). Fault commands take effect before
// they return: a test that sets refuseConnections(true) and then connects is refused. Records
// are kept under a mutex; waitFor() blocks on a condition variable with a safety limit.
//
// Ownership: the caller owns the Simulator; its destructor stops the server and joins the thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/RoomServer.h"

namespace dhsim {

// The RTC room credentials handed out in one CONNECT reply; a room server can check logins
// against them (see SimulatorOptions::onTicket).
struct RoomTicket {
  int connection = 0;  // the signalling connection that received it
  std::string sessionId;
  std::string rtcServerUrl;
  std::string appId;  // RTC application identifier
  std::string roomName;
  std::string clientId;  // decimal digits
  std::string clientToken;
  std::string feedId;  // decimal digits: the digital human's user in the room
  std::string udpDomain;
};

struct SimulatorOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port
  // Both set: every connection is TLS (wss:// and https://). PEM files.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // Credentials to expect in the CONNECT body; an empty value is not checked.
  std::string appId;
  std::string appKey;
  std::string token;
  // Handshake token to expect in the upgrade URL's "token" query parameter; checked only when
  // both are set. A token older (or newer) than tokenMaxAge is stale.
  std::string aesKey;
  std::string aesIv;
  std::chrono::milliseconds tokenMaxAge = std::chrono::minutes(5);
  // QUEUE_WAITING notices a new session gets before its CONNECT reply; each one waits for the
  // client's QUEUE_WAITING reply.
  int queue = 0;
  bool verbose = false;  // one line per event on stderr
  // Where the RTC room is, first match wins: roomUrl; roomUrlProvider (when it gives a URL);
  // "ws://<host>:<roomPort>/janus" when roomPort is set; the simulator's own room server; and
  // without that "ws://<host>:<own port>/janus".
  std::string roomUrl;
  std::function<std::string()> roomUrlProvider;  // asked at every CONNECT reply (I/O thread)
  uint16_t roomPort = 0;
  // The simulator's own room server: started and stopped with the simulator, on `host`, unless
  // serveRoom is false or roomUrl or roomPort names another room. Every ticket is registered
  // with it (the room name, the digital human's feed id, the client token). roomOptions sets it
  // up; its host is always `host`, and `verbose` here turns its lines on too.
  bool serveRoom = true;
  RoomServerOptions roomOptions;
  std::string rtcAppId = "dhsim-rtc";
  std::string udpDomain = "localhost";
  // Called on the I/O thread for every ticket handed out.
  std::function<void(const RoomTicket&)> onTicket;
};

// What the simulator saw, in arrival order.
struct Record {
  enum class Kind {
    Accepted,  // a TCP connection was accepted (data: peer address)
    Upgraded,  // the WebSocket upgrade was accepted (data: request path; the query, which may
               // hold the token, is left out)
    Refused,   // the upgrade was refused (data: HTTP status, a space, request path)
    Stalled,   // an upgrade request left unanswered (data: request path)
    HttpGet,   // a plain HTTP request (data: method, a space, target)
    Text,      // a text frame (data: the text)
    Binary,    // a binary frame (data: the bytes)
    Closed,    // the connection ended (data: "close <code>" for a close frame from the peer,
               // otherwise "error <text>" or "local <what>" when the simulator ended it)
  };
  int connection = 0;  // 1, 2, ... in accept order; never reused, also across restart()
  Kind kind = Kind::Text;
  std::string data;
};

// How heartbeats are answered.
enum class HeartbeatMode {
  Echo,     // the same "requestId"
  Ignore,   // no answer; the socket stays open and is still read (a half-open peer)
  WrongId,  // an answer with another "requestId"
};

class Simulator {
 public:
  static constexpr const char* kSignallingPath = "/cloud/digital-human-demonstration";
  static constexpr const char* kWidgetPath = "/cloud/mobile/widget";
  // Incoming frames up to this size are accepted (a recognition image is a few MB).
  static constexpr size_t kMaxIncomingFrame = 64u << 20;
  // The size of the frame sendOversizeFrame() sends: 16 MiB and one byte more.
  static constexpr size_t kOversizeFrame = (16u << 20) + 1;

  explicit Simulator(SimulatorOptions options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the listening socket and starts the I/O thread. False (and a line on stderr) when the
  // address cannot be bound or the TLS files cannot be loaded.
  bool start();
  // Closes every connection and the listening socket, joins the thread. Idempotent.
  void stop();
  bool running() const;

  uint16_t port() const;  // the bound port (after start)
  bool tls() const;
  // "ws://host:port/cloud/digital-human-demonstration" (wss:// with TLS).
  std::string url() const;
  // "http://host:port/cloud/mobile/widget" (https:// with TLS).
  std::string widgetUrl() const;
  // The "rtcServerUrl" the next CONNECT reply will carry.
  std::string roomUrl() const;
  // The simulator's own room server (running between start() and stop()); nullptr when it has
  // none (see SimulatorOptions::serveRoom). Owned by the simulator. Every answer the simulator
  // gives (the TEXT_QUERY answer, each TEXT_RENDER text) is spoken by its digital human.
  RoomServer* roomServer() const;
  // What the own room has received from the kit's camera and microphone (all zero without a
  // media room; see RoomServerOptions::media).
  ReceivedMedia receivedMedia() const;

  // ---- Fault and message commands. connection 0 means every open WebSocket session. ----

  // Sends a close frame (code 1000 by default) and ends the connection cleanly.
  void closeConnections(int connection = 0, uint16_t code = 1000);
  // Resets the TCP connection (RST, no close frame).
  void resetConnections(int connection = 0);
  void setHeartbeatMode(HeartbeatMode mode);
  // While set, CONNECT is recorded but not answered.
  void setAnswerConnect(bool answer);
  // While set (code non-zero), CONNECT is answered with this error instead of room parameters.
  void setConnectError(int code, std::string message);
  // While set, new connections get no answer to their upgrade request (the TCP connection stays
  // open until the client gives up or the simulator stops).
  void setStallUpgrade(bool stall);
  // While set, the listening socket is closed, so new connections are refused by the system.
  // Clearing it listens again on the same port. Open connections are not touched.
  void setRefuseConnections(bool refuse);
  // Drops every connection (TCP closed, no close frame) and listens again on the same port, as a
  // restarted service would. Records are kept. False when the port cannot be bound again.
  bool restart();

  // Sends a text frame as it is.
  void sendText(const std::string& text, int connection = 0);
  void sendBinary(const std::string& bytes, int connection = 0);
  // An envelope with a non-zero "code" and a "message" (and "action" when not empty).
  void sendErrorEnvelope(int code, const std::string& message, const std::string& action = "",
                         int connection = 0);
  void sendNonJson(int connection = 0);    // text that is not JSON
  void sendJsonArray(int connection = 0);  // a JSON array instead of an object
  void sendOversizeFrame(int connection = 0);
  // "DOWN_CLIENT" whose body is JSON text of {"command": {"type": type}}.
  void sendDownClient(const std::string& commandType = "faceRecognition", int connection = 0);
  // "QUEUE_WAITING" whose body is {"position": position}.
  void sendQueueWaiting(int position = 1, int connection = 0);

  // ---- Records ----

  std::vector<Record> records() const;
  // The text frames received, in order (of one connection, or of all with 0).
  std::vector<std::string> texts(int connection = 0) const;
  // Text frames whose JSON "action" equals `action`.
  std::vector<std::string> messagesWithAction(const std::string& action, int connection = 0) const;
  // Forgets the records and the tickets handed out so far (a long test keeps memory flat).
  void clearRecords();
  // Blocks until `done(records)` is true or `limit` has passed (a safety limit, not a timing).
  // `done` runs under the records' lock: it must not call back into the simulator.
  bool waitFor(const std::function<bool(const std::vector<Record>&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Until `count` text frames with this "action" have arrived (over all connections).
  bool waitForAction(const std::string& action, size_t count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Until a record of this kind exists for the connection (0: any).
  bool waitForKind(Record::Kind kind, int connection = 0,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // WebSocket sessions open now, and the number of connections accepted so far.
  int openSessions() const;
  int acceptedConnections() const;
  // The tickets handed out so far.
  std::vector<RoomTicket> tickets() const;

  // The handshake token for `timestampMs` (milliseconds since the Unix epoch), as a client makes
  // it: Base64 of AES-128-CBC(key + timestamp), without line breaks and not percent-encoded.
  static std::string makeToken(const std::string& aesKey, const std::string& aesIv,
                               int64_t timestampMs);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace dhsim
