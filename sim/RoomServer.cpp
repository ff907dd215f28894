/*
 * Runs an in-process WebSocket server that speaks the Janus videoroom protocol, with a digital
 * human as a built-in publisher and switches for provoking failures. accept() makes a Conn for a
 * socket; the Conn checks the HTTP upgrade and hands its text messages to onText(), which answers
 * session requests itself and passes "message" bodies to plugin(). Connections, sessions and rooms
 * belong to one I/O thread, so public calls and peer callbacks hop onto it through run() or post.
 * What clients did is kept as records behind a separate mutex, so that other threads can read and
 * wait for them.
 */
#include "sim/RoomServer.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/gst/WebRtcSupport.h"
#include "sim/RoomMedia.h"

namespace dhsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

const char* kindName(RoomRecord::Kind kind) {
  switch (kind) {
    case RoomRecord::Kind::Connected:
      return "connected";
    case RoomRecord::Kind::Create:
      return "create";
    case RoomRecord::Kind::Keepalive:
      return "keepalive";
    case RoomRecord::Kind::Attach:
      return "attach";
    case RoomRecord::Kind::Join:
      return "join";
    case RoomRecord::Kind::Publish:
      return "publish";
    case RoomRecord::Kind::Configure:
      return "configure";
    case RoomRecord::Kind::Subscribe:
      return "subscribe";
    case RoomRecord::Kind::Start:
      return "start";
    case RoomRecord::Kind::RemoteMedia:
      return "remote-media";
    case RoomRecord::Kind::Leave:
      return "leave";
    case RoomRecord::Kind::Unpublish:
      return "unpublish";
    case RoomRecord::Kind::Detach:
      return "detach";
    case RoomRecord::Kind::Destroy:
      return "destroy";
    case RoomRecord::Kind::Disconnected:
      return "disconnected";
    case RoomRecord::Kind::Trickle:
      return "trickle";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not listed.
  return "?";
}

namespace {

constexpr const char* kPlugin = "janus.plugin.videoroom";

// The SDP of the signalling-only room (no ICE, no DTLS, no media behind it). The subscriber's
// offer announces the size of the video it would send.
std::string signallingOnlySdp(const char* type, int width, int height) {
  // The port 9 and the missing ICE and DTLS attributes mean that nothing can connect from this
  // text; it serves clients that only exercise the signalling.
  std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=dhsim-" + std::string(type) +
                    "\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
                    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n";
  // A width or height of 0 leaves the size out. The answers to publishers use that, since the room
  // receives there and has no size to announce.
  if (width > 0 && height > 0) {
    sdp += "a=imageattr:96 send [x=" + std::to_string(width) + ",y=" + std::to_string(height) +
           "]\r\n";
  }
  return sdp;
}

// The room's offer names the size of the video it sends, as the signalling-only offer does, so that
// a client can lay out its view before the first frame: "a=imageattr:<pt> send [x=W,y=H]" after
// the VP8 rtpmap line.
std::string withImageAttr(const std::string& sdp, int width, int height) {
  // The search anchors on the codec name and looks back for the start of its line. When no VP8
  // line is found the SDP goes back unchanged, so the client just lacks the size hint.
  auto at = sdp.find(" VP8/90000");
  if (at == std::string::npos) return sdp;
  auto lineStart = sdp.rfind("a=rtpmap:", at);
  auto lineEnd = sdp.find("\r\n", at);
  if (lineStart == std::string::npos || lineEnd == std::string::npos) return sdp;
  // The 9 is the length of "a=rtpmap:". For "a=rtpmap:96 VP8/90000", `at` is the blank after 96,
  // so pt becomes "96" and the new line starts with "a=imageattr:96".
  std::string pt = sdp.substr(lineStart + 9, at - lineStart - 9);
  std::string attr = "a=imageattr:" + pt + " send [x=" + std::to_string(width) +
                     ",y=" + std::to_string(height) + "]\r\n";
  // The + 2 steps over the line's own "\r\n", so the attribute lands on a line by itself between
  // the rtpmap line and whatever follows.
  return sdp.substr(0, lineEnd + 2) + attr + sdp.substr(lineEnd + 2);
}

// Three-valued so that a record can tell "not mentioned" from "switched off": -1 when the key is
// absent or not a boolean, otherwise 0 or 1.
int flag(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) return -1;
  return it->get<bool>() ? 1 : 0;
}

// Rooms are keyed by text, so the number 1234 and the string "1234" name the same room. Other JSON
// types give an empty key, which a join refuses with error 429.
std::string roomKey(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return {};
}

// Accepts ids as numbers or as decimal strings. Anything unusable becomes 0, and since newId()
// starts well above 0, a lookup of a session or handle with it fails like that of an unknown id.
uint64_t idOf(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_string()) {
    try {
      return std::stoull(v.get<std::string>());
    } catch (...) {
      // stoull throws on text without leading digits and on values beyond 64 bits; both count as
      // "no id" rather than ending the I/O thread.
      return 0;
    }
  }
  return 0;
}

}  // namespace

// Declared ahead because the two types need each other: Impl keeps shared pointers to Conn, while
// Conn's inline methods call into a complete Impl.
struct Conn;

// The server's state and protocol logic. It is held by shared_ptr so that the I/O thread and the
// pending accept can keep it alive, while connections and peer callbacks hold weak references and
// give up once it is gone.
struct RoomServer::Impl : std::enable_shared_from_this<RoomServer::Impl> {
  enum class Role { None, Publisher, Subscriber };
  // One plugin attachment inside a session. It starts without a role, gets one from a successful
  // "join" and goes back to None on "leave", so the same handle can join again.
  struct Handle {
    uint64_t id = 0;
    Role role = Role::None;
    std::string room;
    // The fields up to `display` describe a publisher; `feed` is what a subscriber watches.
    uint64_t publisherId = 0;
    std::string display;
    uint64_t feed = 0;
    // Set by the first offer, not by the join. Until then the participant is left out of the
    // publisher list and cannot be subscribed to.
    bool publishing = false;
    // Set by a subscriber's "start", so that a repeated "start" on a signalling-only handle does
    // not announce the media a second time.
    bool started = false;
    // Media rooms: the handle's WebRTC peer (none for signalling-only clients), its serial
    // number (events of an older peer are ignored), the mids of its media lines, and remote
    // candidates that came before the peer.
    std::shared_ptr<MediaPeer> peer;
    // Callbacks carry the serial their peer was made with. If a handle's peer 3 is replaced by
    // peer 4, a late event of peer 3 no longer matches and is dropped.
    uint64_t peerSerial = 0;
    std::vector<std::string> mids;
    std::vector<std::pair<unsigned, std::string>> pendingCandidates;
  };
  struct Session {
    uint64_t id = 0;
    // The connection that created the session. Requests naming the session from another connection
    // are refused, and the session goes away when this connection closes.
    int conn = 0;
    std::string token;
    std::map<uint64_t, Handle> handles;
  };
  struct Room {
    // The id under which the digital human publishes here; participants cannot join with it, even
    // while the digital human is absent.
    uint64_t feed = 0;
    // When not empty, a publisher's session must carry the same token to join.
    std::string token;
    bool dhPresent = false;
    // Tells "has left" from "has not come yet". The first publisher to join brings the digital
    // human in the second case only; after a departure it takes digitalHumanJoin().
    bool dhLeft = false;
  };

  explicit Impl(RoomServerOptions o) : options(std::move(o)), acceptor(ioc) {
    videoWidth = options.videoWidth;
    videoHeight = options.videoHeight;
    if (options.media) {
      // An avatar supplied through the options is shared with the caller; otherwise the room makes
      // its own.
      avatar = options.avatar ? options.avatar : Avatar::create();
      meter = std::make_shared<MediaMeter>();
      feed = std::make_shared<RoomFeed>(avatar, videoWidth, videoHeight, options.fps);
    }
  }

  // Media rooms only.
  std::shared_ptr<Avatar> avatar;
  // The meter is handed to every publisher's peer and the feed to every subscriber's, so received
  // media is totalled over the room server and all subscribers watch one source.
  std::shared_ptr<MediaMeter> meter;
  std::shared_ptr<RoomFeed> feed;
  uint64_t nextPeerSerial = 0;

  RoomServerOptions options;
  // Must stay declared before the acceptor, which is constructed from it and has to be destroyed
  // first.
  asio::io_context ioc;
  tcp::acceptor acceptor;
  // Keeps ioc.run() from returning while nothing is pending; stop() releases it so that the thread
  // can finish.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  // Atomic, like boundPort, because callers read it from their own threads without going through
  // run().
  std::atomic<bool> started{false};
  std::atomic<uint16_t> boundPort{0};

  // I/O thread state.
  std::map<int, std::shared_ptr<Conn>> conns;
  std::map<uint64_t, Session> sessions;
  std::map<std::string, Room> rooms;
  // Incremented before use, so the first connection is 1 and 0 stays free to mean "all
  // connections" in the control methods.
  int nextConn = 0;
  uint64_t nextId = 0x1000;
  bool answerKeepalives = true;
  bool answerRequests = true;
  bool duplicate = false;
  bool remoteFail = false;
  bool refuse = false;
  int videoWidth = 720;
  int videoHeight = 1280;

  // Guards recs alone. It is mutable so that the const readers can lock it.
  mutable std::mutex recMutex;
  mutable std::condition_variable recCv;
  std::vector<RoomRecord> recs;

  // Appends to the history and wakes the waiters. The verbose line is printed first because the
  // record is moved into the vector afterwards.
  void record(RoomRecord r) {
    if (options.verbose) {
      std::fprintf(stderr, "dhsim-room: %s conn=%d room=%s id=%llu feed=%llu a=%d v=%d\n",
                   kindName(r.kind), r.connection, r.room.c_str(),
                   static_cast<unsigned long long>(r.id), static_cast<unsigned long long>(r.feed),
                   r.audio, r.video);
    }
    {
      std::lock_guard lock(recMutex);
      recs.push_back(std::move(r));
    }
    // Notified after the lock is released, so that a woken waiter can take the mutex at once.
    recCv.notify_all();
  }

  // Runs `fn` on the I/O thread and waits for it (directly when already there).
  void run(const std::function<void()>& fn) {
    // Posting from the I/O thread and then waiting would block the very thread that has to run the
    // work, hence the direct call. While the server is not started `fn` is skipped altogether, so
    // controls that rely on run() have to follow start().
    if (!started.load() || thread.get_id() == std::this_thread::get_id()) {
      if (!started.load()) return;
      fn();
      return;
    }
    // The wait is what allows capturing by reference: `fn` and `done` live on this stack until the
    // posted handler has run.
    std::promise<void> done;
    asio::post(ioc, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // One counter serves sessions, handles, generated publisher ids and private ids, so these do not
  // collide with one another. The first value is 0x1000 + 0x1357 = 0x2357.
  uint64_t newId() { return nextId += 0x1357; }

  // Creates the room on first mention, so joining an unknown room succeeds with the defaults from
  // the options. The reference stays valid while other rooms are added, as std::map does not move
  // its elements.
  Room& roomFor(const std::string& name) {
    auto it = rooms.find(name);
    if (it != rooms.end()) return it->second;
    Room r;
    r.feed = options.defaultFeedId;
    r.dhPresent = options.digitalHumanPresent;
    return rooms.emplace(name, r).first->second;
  }

  void accept();
  void onText(const std::shared_ptr<Conn>& conn, const std::string& text);
  void onClosed(int connId);
  void send(int connId, const json& msg);
  void plugin(Session& s, Handle& h, const json& body, const json* jsep, const json& tx);
  json event(const Session& s, const Handle& h, const json& tx, json data) const {
    json m{{"janus", "event"},
           {"session_id", s.id},
           {"sender", h.id},
           {"plugindata", {{"plugin", kPlugin}, {"data", std::move(data)}}}};
    // Replies repeat the client's transaction; events the room sends on its own pass a null one
    // and go out without the field, which is how a client tells them apart.
    if (!tx.is_null()) m["transaction"] = tx;
    return m;
  }
  // A plugin failure travels as an ordinary event with error_code inside the plugin data, whereas
  // janusError() below answers with a top-level "error" message.
  void pluginError(Session& s, Handle& h, const json& tx, int code, const std::string& text) {
    send(s.conn, event(s, h, tx, {{"videoroom", "event"}, {"error_code", code}, {"error", text}}));
  }
  void janusError(int connId, const json& msg, int code, const std::string& reason) {
    json m{{"janus", "error"}, {"error", {{"code", code}, {"reason", reason}}}};
    // The identifying fields are copied only when the request had them; for text that did not
    // parse the caller passes an empty object.
    if (msg.contains("transaction")) m["transaction"] = msg["transaction"];
    if (msg.contains("session_id")) m["session_id"] = msg["session_id"];
    send(connId, m);
  }
  // Sends what a client sees when its connection comes up: "webrtcup" first, then one "media"
  // message each for audio and video.
  void mediaUp(Session& s, Handle& h) {
    send(s.conn, {{"janus", "webrtcup"}, {"session_id", s.id}, {"sender", h.id}});
    for (const char* type : {"audio", "video"}) {
      send(s.conn, {{"janus", "media"},
                    {"session_id", s.id},
                    {"sender", h.id},
                    {"type", type},
                    {"receiving", true}});
    }
  }
  json dhEntry(const Room& r) const {
    return {{"id", r.feed},
            {"display", options.digitalHumanName},
            {"audio_codec", "opus"},
            {"video_codec", "h264"}};
  }
  // Every publisher handle in `room`.
  template <class Fn>
  void forPublishers(const std::string& room, Fn fn) {
    // `fn` must not erase sessions or handles, since the maps are being walked. Sending is fine:
    // it only queues or starts an asynchronous write, whose failure is handled later.
    for (auto& [sid, s] : sessions) {
      for (auto& [hid, h] : s.handles) {
        if (h.role == Role::Publisher && h.room == room) fn(s, h);
      }
    }
  }
  template <class Fn>
  void forSessions(int connId, Fn fn) {
    // A connId of 0 selects the sessions of all connections. As above, `fn` must not erase
    // sessions; sessionTimeout() collects the ids first for that reason.
    for (auto& [sid, s] : sessions) {
      if (connId == 0 || s.conn == connId) fn(s);
    }
  }
  // `*session` is written only when both lookups succeed, so callers test the returned handle
  // before using it. Work that was posted looks handles up again here, because they may have gone
  // in the meantime.
  Handle* findHandle(uint64_t sessionId, uint64_t handleId, Session** session) {
    auto sit = sessions.find(sessionId);
    if (sit == sessions.end()) return nullptr;
    auto hit = sit->second.handles.find(handleId);
    if (hit == sit->second.handles.end()) return nullptr;
    *session = &sit->second;
    return &hit->second;
  }

  // The callbacks of a handle's peer, each hopping to the I/O thread.
  MediaPeerEvents peerEvents(const Session& s, const Handle& h, uint64_t serial);
  void onPeerCandidate(uint64_t sid, uint64_t hid, uint64_t serial, unsigned mline,
                       const std::string& candidate);
  void onPeerConnection(uint64_t sid, uint64_t hid, uint64_t serial, bool connected);
  void onPeerMedia(uint64_t sid, uint64_t hid, uint64_t serial, const char* kind);
  // Gives `h` a new peer and hands it the candidates that came first.
  void attachPeer(Handle& h, std::shared_ptr<MediaPeer> peer) {
    // The peer goes in before the replay, since the queued candidates are delivered through it.
    h.peer = std::move(peer);
    for (auto& [mline, candidate] : h.pendingCandidates) h.peer->addCandidate(mline, candidate);
    h.pendingCandidates.clear();
  }
  // Can be called again or without a peer. The role, room and serial stay as they are; peer events
  // still in the queue are ignored because the handlers also check that a peer is there.
  void closePeer(Handle& h) {
    if (h.peer) h.peer->stop();
    h.peer.reset();
    h.mids.clear();
    h.pendingCandidates.clear();
  }
  void trickle(Session& s, Handle& h, const json& candidate);
  void publishWithMedia(Session& s, Handle& h, const std::string& offer, const json& tx);
  void subscribeWithMedia(Session& s, Handle& h, json attached);

  void dhJoins(const std::string& name, Room& r) {
    // The flags change before the events go out, so a subscription sent in response finds the feed
    // available.
    r.dhPresent = true;
    r.dhLeft = false;
    forPublishers(name, [&](Session& s, Handle& h) {
      send(s.conn, event(s, h, nullptr,
                         {{"videoroom", "event"}, {"room", name}, {"publishers", {dhEntry(r)}}}));
    });
  }
};

// One client socket, from the HTTP request to the end. Each pending operation captures `self`,
// which keeps the object alive even after it has left the connection table, while the weak `impl`
// avoids a cycle with that table.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket socket, int id, std::weak_ptr<RoomServer::Impl> impl)
      : ws(std::move(socket)), id(id), impl(std::move(impl)) {}

  websocket::stream<tcp::socket> ws;
  int id;
  std::weak_ptr<RoomServer::Impl> impl;
  beast::flat_buffer buffer;
  // A member, because the WebSocket handshake reads the same request after the callback that
  // received it.
  http::request<http::string_body> request;
  // The front element is the buffer of the write in flight. A deque keeps it in place when more
  // messages are pushed behind it.
  std::deque<std::string> out;
  bool writing = false;
  // True from the completed handshake until closing starts; openSessions() counts it.
  bool open = false;
  bool ended = false;

  void start(bool refuse) {
    auto self = shared_from_this();
    // The HTTP request is read from the raw socket first, so that the path and subprotocol can be
    // checked, and refused with a plain HTTP status, before any WebSocket handshake.
    http::async_read(ws.next_layer(), buffer, request,
                     [self, refuse](beast::error_code ec, size_t) {
                       if (ec) return self->end();
                       self->upgrade(refuse);
                     });
  }

  void upgrade(bool refuse) {
    std::string target(request.target());
    // The query does not count: "/a?b=1" is compared as "/a". Without a '?' find() gives npos and
    // substr() keeps the whole target.
    std::string path = target.substr(0, target.find('?'));
    std::string protocols(request[http::field::sec_websocket_protocol]);
    http::status status = http::status::ok;
    // The first reason wins: 503 when refusing is switched on, 404 for a wrong path or a request
    // that is no upgrade, 400 when the subprotocol is not offered.
    if (refuse) {
      status = http::status::service_unavailable;
    } else if (path != RoomServer::kPath || !websocket::is_upgrade(request)) {
      status = http::status::not_found;
    } else if (protocols.find(RoomServer::kSubprotocol) == std::string::npos) {
      status = http::status::bad_request;
    }
    auto self = shared_from_this();
    if (status != http::status::ok) {
      // Shared with the completion handler, because the asynchronous write uses the response until
      // it finishes.
      auto res = std::make_shared<http::response<http::string_body>>(status, request.version());
      res->set(http::field::content_type, "text/plain");
      res->body() = "room upgrade refused";
      res->prepare_payload();
      http::async_write(ws.next_layer(), *res, [self, res](beast::error_code, size_t) {
        beast::error_code ignored;
        self->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        self->end();
      });
      return;
    }
    // Beast does not choose a subprotocol by itself, so the one agreed on is added to the
    // handshake response here.
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, RoomServer::kSubprotocol);
    }));
    // 1 << 20 is 1,048,576 bytes; a longer message fails the read, which ends the connection.
    ws.read_message_max(1 << 20);
    ws.async_accept(request, [self](beast::error_code ec) {
      if (ec) return self->end();
      self->open = true;
      if (auto i = self->impl.lock()) {
        // Recorded only after the handshake, so a refused client leaves a Disconnected record
        // without a Connected one before it.
        RoomRecord r;
        r.kind = RoomRecord::Kind::Connected;
        r.connection = self->id;
        i->record(r);
      }
      self->read();
    });
  }

  void read() {
    auto self = shared_from_this();
    ws.async_read(buffer, [self](beast::error_code ec, size_t) {
      if (ec) return self->end();
      std::string text = beast::buffers_to_string(self->buffer.data());
      // Beast appends to the buffer, so without consuming it the next message would arrive glued
      // to this one. The next read starts only after onText() has returned, which keeps messages
      // in order.
      self->buffer.consume(self->buffer.size());
      if (auto i = self->impl.lock()) i->onText(self, text);
      self->read();
    });
  }

  void send(std::string text) {
    // Messages for a connection that is not yet open, or is closing, are dropped silently.
    if (!open || ended) return;
    out.push_back(std::move(text));
    // Beast allows one write at a time. A running write picks up the new message itself when its
    // handler calls writeNext().
    if (!writing) writeNext();
  }

  void writeNext() {
    if (out.empty() || ended) {
      writing = false;
      return;
    }
    writing = true;
    auto self = shared_from_this();
    ws.text(true);
    ws.async_write(asio::buffer(out.front()), [self](beast::error_code ec, size_t) {
      if (ec) return self->end();
      // Removed only once written, since the operation was reading from it.
      self->out.pop_front();
      self->writeNext();
    });
  }

  // Closes with the WebSocket handshake and the given code. `open` is cleared at once, so nothing
  // more is queued while the handshake runs.
  void close(uint16_t code) {
    if (!open || ended) return;
    auto self = shared_from_this();
    open = false;
    ws.async_close(websocket::close_reason(code), [self](beast::error_code) { self->end(); });
  }

  // Cuts the TCP connection without a close frame, so the client sees a lost connection instead of
  // an orderly close.
  void drop() {
    beast::error_code ignored;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws.next_layer().close(ignored);
    end();
  }

  // The single way out for errors, closes and drops. Closing the socket makes other pending
  // operations fail and come here again, and `ended` lets only the first pass, so the server hears
  // of the closure once.
  void end() {
    if (ended) return;
    ended = true;
    open = false;
    beast::error_code ignored;
    ws.next_layer().close(ignored);
    if (auto i = impl.lock()) i->onClosed(id);
  }
};

void RoomServer::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed by stop()
    // Small request/response messages: without this, replies wait for delayed acknowledgements.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    int id = ++self->nextConn;
    // Conn stores the shared pointer as a weak one; the strong reference captured here belongs to
    // the pending accept.
    auto conn = std::make_shared<Conn>(std::move(socket), id, self);
    self->conns[id] = conn;
    // The refusal setting is taken at this moment, so changing it later does not touch a
    // connection already accepted.
    conn->start(self->refuse);
    self->accept();
  });
}

void RoomServer::Impl::send(int connId, const json& msg) {
  auto it = conns.find(connId);
  if (it == conns.end()) return;
  it->second->send(msg.dump());
}

void RoomServer::Impl::onClosed(int connId) {
  // The caller still holds the Conn, through its handler or a copied table, so erasing the entry
  // does not destroy the object that is calling.
  bool known = conns.erase(connId) > 0;
  for (auto it = sessions.begin(); it != sessions.end();) {
    it = it->second.conn == connId ? sessions.erase(it) : std::next(it);
  }
  if (known) {
    RoomRecord r;
    r.kind = RoomRecord::Kind::Disconnected;
    r.connection = connId;
    record(r);
  }
}

// Checks go from the outside in: a JSON object with a string "janus", a transaction, then the
// session and last the handle. A request is handled as soon as enough is known, so "create" needs
// no session and "attach" and "destroy" need no handle.
void RoomServer::Impl::onText(const std::shared_ptr<Conn>& conn, const std::string& text) {
  if (options.verbose) std::fprintf(stderr, "dhsim-room <- %d %s\n", conn->id, text.c_str());
  // With exceptions turned off a parse failure yields a discarded value, which is_object() rejects
  // on the next line.
  json msg = json::parse(text, nullptr, false);
  if (!msg.is_object() || !msg.contains("janus") || !msg["janus"].is_string()) {
    janusError(conn->id, json::object(), 454, "Failed to parse JSON payload");
    return;
  }
  const std::string janus = msg["janus"];
  const json tx = msg.value("transaction", json());
  if (tx.is_null()) {
    janusError(conn->id, msg, 456, "Missing mandatory element (transaction)");
    return;
  }
  RoomRecord r;
  r.connection = conn->id;
  if (janus == "create") {
    // Silence stands for an unresponsive server; the request is not recorded either.
    if (!answerRequests) return;
    Session s;
    s.id = newId();
    s.conn = conn->id;
    s.token = msg.value("token", "");
    r.kind = RoomRecord::Kind::Create;
    r.session = s.id;
    r.token = s.token;
    sessions[s.id] = s;
    record(r);
    send(conn->id, {{"janus", "success"}, {"transaction", tx}, {"data", {{"id", s.id}}}});
    return;
  }
  auto sit = sessions.find(idOf(msg.value("session_id", json())));
  if (sit == sessions.end() || sit->second.conn != conn->id) {
    janusError(conn->id, msg, 458, "No such session");
    return;
  }
  Session& s = sit->second;
  r.session = s.id;
  r.token = s.token;
  if (janus == "keepalive") {
    r.kind = RoomRecord::Kind::Keepalive;
    record(r);
    // Recorded before this test, so tests can see a keepalive arrive even while its answer is
    // withheld. It has its own switch, so a server that ignores requests can still acknowledge
    // keepalives.
    if (answerKeepalives) {
      send(conn->id, {{"janus", "ack"}, {"session_id", s.id}, {"transaction", tx}});
    }
    return;
  }
  if (!answerRequests) return;
  if (janus == "attach") {
    if (msg.value("plugin", "") != kPlugin) {
      janusError(conn->id, msg, 460, "No such plugin");
      return;
    }
    Handle h;
    h.id = newId();
    s.handles[h.id] = h;
    r.kind = RoomRecord::Kind::Attach;
    r.handle = h.id;
    record(r);
    send(conn->id, {{"janus", "success"},
                    {"session_id", s.id},
                    {"transaction", tx},
                    {"data", {{"id", h.id}}}});
    return;
  }
  if (janus == "destroy") {
    r.kind = RoomRecord::Kind::Destroy;
    record(r);
    send(conn->id, {{"janus", "success"}, {"session_id", s.id}, {"transaction", tx}});
    // Comes last because `s` refers into the erased entry.
    sessions.erase(sit);
    return;
  }
  auto hit = s.handles.find(idOf(msg.value("handle_id", json())));
  if (hit == s.handles.end()) {
    janusError(conn->id, msg, 459, "No such handle in session");
    return;
  }
  Handle& h = hit->second;
  r.handle = h.id;
  if (janus == "detach") {
    r.kind = RoomRecord::Kind::Detach;
    r.feed = h.feed;
    record(r);
    // Uses the session and is sent first; after the erase below `h` must not be touched.
    send(conn->id, {{"janus", "success"}, {"session_id", s.id}, {"transaction", tx}});
    closePeer(hit->second);
    s.handles.erase(hit);
    return;
  }
  if (janus == "trickle") {
    // The acknowledgement covers the whole message, whether it brings one candidate, a list or
    // both.
    send(conn->id, {{"janus", "ack"}, {"session_id", s.id}, {"transaction", tx}});
    if (msg.contains("candidate")) trickle(s, h, msg["candidate"]);
    if (msg.contains("candidates") && msg["candidates"].is_array()) {
      for (const auto& c : msg["candidates"]) trickle(s, h, c);
    }
    return;
  }
  if (janus == "message") {
    const json body = msg.value("body", json::object());
    // Points into `msg`, so it is valid only during this call; whatever outlives it, such as an
    // offer passed to a peer, has to be copied.
    const json* jsep = msg.contains("jsep") ? &msg["jsep"] : nullptr;
    if (jsep && options.media) {
      // Like the real server, a WebRTC description that does not parse is refused before the
      // plugin sees it.
      std::string sdp = jsep->value("sdp", "");
      if (isWebRtcSdp(sdp) && platform::gst::sdpMediaLines(sdp).empty()) {
        janusError(conn->id, msg, 465, "Error processing SDP");
        return;
      }
    }
    // "message" requests are answered twice: this immediate ack, then an event with the same
    // transaction that holds the plugin's result.
    send(conn->id, {{"janus", "ack"}, {"session_id", s.id}, {"transaction", tx}});
    plugin(s, h, body, jsep, tx);
    return;
  }
  janusError(conn->id, msg, 453, "Unknown request '" + janus + "'");
}

// Handles "join" for any handle and then branches on the role the handle has. A recognised request
// is recorded before its conditions are checked, so refused ones show up as well; a join without a
// room or with an unknown ptype, a request before joining and an unknown request leave no record.
void RoomServer::Impl::plugin(Session& s, Handle& h, const json& body, const json* jsep,
                              const json& tx) {
  const std::string request = body.value("request", "");
  RoomRecord r;
  r.connection = s.conn;
  r.session = s.id;
  r.handle = h.id;
  r.token = s.token;
  r.audio = flag(body, "audio");
  r.video = flag(body, "video");
  r.body = body.dump();
  if (request == "join") {
    const std::string ptype = body.value("ptype", "");
    const std::string name = roomKey(body.value("room", json()));
    r.room = name;
    if (name.empty()) return pluginError(s, h, tx, 429, "Missing element (room)");
    Room& room = roomFor(name);
    if (ptype == "publisher") {
      r.kind = RoomRecord::Kind::Join;
      r.id = body.contains("id") ? idOf(body["id"]) : newId();
      r.display = body.value("display", "");
      record(r);
      if (!room.token.empty() && s.token != room.token) {
        return pluginError(s, h, tx, 433, "Unauthorized (wrong token)");
      }
      if (h.role != Role::None) return pluginError(s, h, tx, 425, "Already in as a publisher");
      // The handle itself has no role yet, so it cannot clash with itself. Participants who joined
      // without publishing still occupy their id.
      bool taken = r.id == room.feed;
      forPublishers(name, [&](Session&, Handle& other) { taken |= other.publisherId == r.id; });
      if (taken) return pluginError(s, h, tx, 436, "User ID " + std::to_string(r.id) + " exists");
      h.role = Role::Publisher;
      h.room = name;
      h.publisherId = r.id;
      h.display = r.display;
      json publishers = json::array();
      // The list a newcomer gets holds the digital human, if present, followed by the others who
      // are already publishing.
      if (room.dhPresent) publishers.push_back(dhEntry(room));
      forPublishers(name, [&](Session&, Handle& other) {
        if (other.publishing && other.id != h.id) {
          publishers.push_back({{"id", other.publisherId}, {"display", other.display}});
        }
      });
      send(s.conn, event(s, h, tx,
                         {{"videoroom", "joined"},
                          {"room", body["room"]},
                          {"description", "Room " + name},
                          {"id", r.id},
                          {"private_id", newId()},
                          {"publishers", publishers}}));
      // Runs after the "joined" reply, so the client first gets a list without the digital human
      // and then an event announcing it, as if it had entered a moment later.
      if (!room.dhPresent && !room.dhLeft) dhJoins(name, room);
      return;
    }
    if (ptype == "subscriber") {
      r.kind = RoomRecord::Kind::Subscribe;
      // Two request forms are understood: a single "feed", or a "streams" list, of which the first
      // entry decides.
      if (body.contains("feed")) {
        r.feed = idOf(body["feed"]);
      } else if (body.contains("streams") && body["streams"].is_array() &&
                 !body["streams"].empty()) {
        r.feed = idOf(body["streams"][0].value("feed", json()));
      }
      record(r);
      bool already = false;
      for (auto& [hid, other] : s.handles) {
        // Looks at the other handles of the same session only; another session may watch the same
        // feed.
        already |= other.role == Role::Subscriber && other.feed == r.feed && other.id != h.id;
      }
      // The forced duplicate, a real one and a handle that already has a role all get the same 425
      // answer, so a client cannot tell the simulated case from the real one.
      if (duplicate || already || h.role != Role::None) {
        return pluginError(s, h, tx, 425, "Already subscribed to feed " + std::to_string(r.feed));
      }
      bool available = room.dhPresent && r.feed == room.feed;
      std::string display = options.digitalHumanName;
      forPublishers(name, [&](Session&, Handle& other) {
        if (other.publishing && other.publisherId == r.feed) {
          available = true;
          display = other.display;
        }
      });
      if (!available)
        return pluginError(s, h, tx, 428, "No such feed (" + std::to_string(r.feed) + ")");
      h.role = Role::Subscriber;
      h.room = name;
      h.feed = r.feed;
      json attached = {
          {"videoroom", "attached"}, {"room", body["room"]}, {"id", r.feed}, {"display", display}};
      // With media the streams and their mids are those of the peer's own offer.
      if (options.media) return subscribeWithMedia(s, h, event(s, h, tx, std::move(attached)));
      attached["streams"] =
          json::array({json{{"type", "audio"}, {"mid", "a"}, {"feed_id", r.feed}},
                       json{{"type", "video"}, {"mid", "v"}, {"feed_id", r.feed}}});
      json m = event(s, h, tx, std::move(attached));
      // In a subscription the room makes the offer, and the client's answer comes back with
      // "start".
      m["jsep"] = {{"type", "offer"}, {"sdp", signallingOnlySdp("offer", videoWidth, videoHeight)}};
      send(s.conn, m);
      return;
    }
    return pluginError(s, h, tx, 430, "Invalid element (ptype)");
  }
  if (h.role == Role::None) return pluginError(s, h, tx, 424, "Join first");
  r.room = h.room;
  if (h.role == Role::Publisher) {
    r.id = h.publisherId;
    // Both requests follow one path and differ in the record's kind. Without an offer, as when a
    // client just toggles audio or video, the reply is a plain "configured".
    if (request == "publish" || request == "configure") {
      r.kind = request == "publish" ? RoomRecord::Kind::Publish : RoomRecord::Kind::Configure;
      record(r);
      bool offer = jsep && jsep->value("type", "") == "offer";
      if (offer && options.media && isWebRtcSdp(jsep->value("sdp", ""))) {
        return publishWithMedia(s, h, jsep->value("sdp", ""), tx);
      }
      json m = event(s, h, tx, {{"videoroom", "event"}, {"room", h.room}, {"configured", "ok"}});
      if (offer) m["jsep"] = {{"type", "answer"}, {"sdp", signallingOnlySdp("answer", 0, 0)}};
      send(s.conn, m);
      // Only the first offer announces the media; a later one gets its answer without a second
      // "webrtcup".
      if (offer && !h.publishing) {
        h.publishing = true;
        mediaUp(s, h);
      }
      return;
    }
    if (request == "unpublish") {
      r.kind = RoomRecord::Kind::Unpublish;
      record(r);
      h.publishing = false;
      closePeer(h);
      send(s.conn,
           event(s, h, tx, {{"videoroom", "event"}, {"room", h.room}, {"unpublished", "ok"}}));
      return;
    }
    if (request == "leave") {
      r.kind = RoomRecord::Kind::Leave;
      record(r);
      send(s.conn, event(s, h, tx, {{"videoroom", "event"}, {"room", h.room}, {"leaving", "ok"}}));
      // With the role cleared the handle may join again, as a publisher or a subscriber.
      h.role = Role::None;
      h.publishing = false;
      closePeer(h);
      return;
    }
  } else {
    r.feed = h.feed;
    if (request == "start") {
      r.kind = RoomRecord::Kind::Start;
      record(r);
      std::string answer = jsep ? jsep->value("sdp", "") : std::string();
      if (h.peer && !isWebRtcSdp(answer)) closePeer(h);  // a signalling-only client
      // With a real peer the media is not announced here but in onPeerConnection(), once the
      // connection is up.
      if (h.peer) {
        // "webrtcup" and "media" follow the connection.
        if (!h.peer->setAnswer(answer, {})) {
          return pluginError(s, h, tx, 465, "Error processing SDP");
        }
        send(s.conn,
             event(s, h, tx, {{"videoroom", "event"}, {"room", h.room}, {"started", "ok"}}));
        h.started = true;
        return;
      }
      send(s.conn, event(s, h, tx, {{"videoroom", "event"}, {"room", h.room}, {"started", "ok"}}));
      if (!h.started) {
        h.started = true;
        mediaUp(s, h);
      }
      return;
    }
    if (request == "configure") {
      // A subscriber's "configure" concerns the media it receives, so it has a kind of its own,
      // distinct from a publisher's Configure.
      r.kind = RoomRecord::Kind::RemoteMedia;
      record(r);
      if (remoteFail) return pluginError(s, h, tx, 499, "Remote media operation failed");
      send(s.conn,
           event(s, h, tx, {{"videoroom", "event"}, {"room", h.room}, {"configured", "ok"}}));
      return;
    }
    if (request == "leave") {
      r.kind = RoomRecord::Kind::Leave;
      record(r);
      send(s.conn, event(s, h, tx, {{"videoroom", "event"}, {"room", h.room}, {"left", "ok"}}));
      h.role = Role::None;
      // Reset so that a new subscription on this handle announces its media again.
      h.started = false;
      closePeer(h);
      return;
    }
  }
  // Reached by requests that do not fit the role, for example "start" from a publisher.
  pluginError(s, h, tx, 423, "Invalid request '" + request + "'");
}

// The callbacks carry ids instead of references, because the session or handle may be erased
// before the posted work runs. The posted part holds Impl weakly too: a strong reference inside
// the queue of Impl's own io_context would keep Impl alive.
MediaPeerEvents RoomServer::Impl::peerEvents(const Session& s, const Handle& h, uint64_t serial) {
  std::weak_ptr<Impl> weak = weak_from_this();
  uint64_t sid = s.id, hid = h.id;
  MediaPeerEvents events;
  events.candidate = [weak, sid, hid, serial](unsigned mline, const std::string& candidate) {
    if (auto self = weak.lock()) {
      asio::post(self->ioc, [weak, sid, hid, serial, mline, candidate] {
        if (auto impl = weak.lock()) impl->onPeerCandidate(sid, hid, serial, mline, candidate);
      });
    }
  };
  events.connection = [weak, sid, hid, serial](bool connected) {
    if (auto self = weak.lock()) {
      asio::post(self->ioc, [weak, sid, hid, serial, connected] {
        if (auto impl = weak.lock()) impl->onPeerConnection(sid, hid, serial, connected);
      });
    }
  };
  events.firstMedia = [weak, sid, hid, serial](const char* kind) {
    if (auto self = weak.lock()) {
      asio::post(self->ioc, [weak, sid, hid, serial, kind] {
        if (auto impl = weak.lock()) impl->onPeerMedia(sid, hid, serial, kind);
      });
    }
  };
  return events;
}

void RoomServer::Impl::onPeerCandidate(uint64_t sid, uint64_t hid, uint64_t serial, unsigned mline,
                                       const std::string& candidate) {
  Session* s = nullptr;
  Handle* h = findHandle(sid, hid, &s);
  if (!h || h->peerSerial != serial || !h->peer) return;
  json c;
  // An empty candidate marks the end of gathering and is passed on in the form clients expect,
  // {"completed": true}.
  if (candidate.empty()) {
    c = {{"completed", true}};
  } else {
    c = {{"sdpMLineIndex", mline}, {"candidate", candidate}};
    if (mline < h->mids.size() && !h->mids[mline].empty()) c["sdpMid"] = h->mids[mline];
  }
  send(s->conn, {{"janus", "trickle"}, {"session_id", s->id}, {"sender", h->id}, {"candidate", c}});
}

void RoomServer::Impl::onPeerConnection(uint64_t sid, uint64_t hid, uint64_t serial,
                                        bool connected) {
  Session* s = nullptr;
  Handle* h = findHandle(sid, hid, &s);
  if (!h || h->peerSerial != serial || !h->peer) return;
  if (!connected) {
    // Sent before closePeer(); the handle keeps its role, so the client does not have to join
    // again.
    send(s->conn,
         {{"janus", "hangup"}, {"session_id", s->id}, {"sender", h->id}, {"reason", "ICE failed"}});
    closePeer(*h);
    return;
  }
  if (h->role == Role::Subscriber) {
    // What the client receives is not measured here; the feed is sending.
    mediaUp(*s, *h);
  } else {
    // For a publisher the "media" messages follow separately from onPeerMedia(), when audio or
    // video really arrives.
    send(s->conn, {{"janus", "webrtcup"}, {"session_id", s->id}, {"sender", h->id}});
  }
}

void RoomServer::Impl::onPeerMedia(uint64_t sid, uint64_t hid, uint64_t serial, const char* kind) {
  Session* s = nullptr;
  Handle* h = findHandle(sid, hid, &s);
  if (!h || h->peerSerial != serial || !h->peer) return;
  send(s->conn, {{"janus", "media"},
                 {"session_id", s->id},
                 {"sender", h->id},
                 {"type", kind},
                 {"receiving", true}});
}

void RoomServer::Impl::trickle(Session& s, Handle& h, const json& candidate) {
  RoomRecord r;
  r.kind = RoomRecord::Kind::Trickle;
  r.connection = s.conn;
  r.session = s.id;
  r.handle = h.id;
  r.room = h.room;
  r.feed = h.feed;
  record(r);
  if (!candidate.is_object()) return;
  std::string text;
  unsigned mline = 0;
  // "completed" leaves the text empty, which is how the end of the candidates is told to the peer.
  // An empty candidate without that mark is ignored, so that it is not taken for the end.
  if (!candidate.value("completed", false)) {
    text = candidate.value("candidate", "");
    if (text.empty()) return;
    auto index = candidate.find("sdpMLineIndex");
    // Without a usable index the candidate is counted to the first media line.
    if (index != candidate.end() && index->is_number_unsigned()) mline = index->get<unsigned>();
  }
  if (h.peer) {
    h.peer->addCandidate(mline, text);
  } else if (options.media) {
    // Candidates may overtake the request that creates the peer; attachPeer() delivers them in the
    // order they came. Signalling-only rooms discard them.
    h.pendingCandidates.emplace_back(mline, text);
  }
}

void RoomServer::Impl::publishWithMedia(Session& s, Handle& h, const std::string& offer,
                                        const json& tx) {
  // A new offer on a handle that is publishing renegotiates its peer connection.
  std::shared_ptr<MediaPeer> peer = h.peer;
  uint64_t serial = h.peerSerial;
  if (!peer) {
    // The serial is fixed before the peer exists, because the peer's callbacks are built with it.
    serial = h.peerSerial = ++nextPeerSerial;
    peer = MediaPeer::receiver(meter, peerEvents(s, h, serial));
    if (!peer) return pluginError(s, h, tx, 499, "Media pipeline unavailable");
    attachPeer(h, peer);
  }
  std::vector<std::string> mids;
  for (const auto& line : platform::gst::sdpMediaLines(offer)) mids.push_back(line.mid);
  // Set before the answer is requested, so that the room's own candidates can already name their
  // mid.
  h.mids = std::move(mids);
  // Marked before the answer is ready; a failed answer takes it back below.
  h.publishing = true;
  std::weak_ptr<Impl> weak = weak_from_this();
  uint64_t sid = s.id, hid = h.id;
  peer->answer(offer, [weak, sid, hid, serial, tx](std::optional<std::string> answer) {
    auto self = weak.lock();
    if (!self) return;
    // The answer may be delivered on another thread, so the handle is touched only in this posted
    // part, and only if it still has the serial that asked.
    asio::post(self->ioc, [weak, sid, hid, serial, tx, answer] {
      auto impl = weak.lock();
      if (!impl) return;
      Session* s = nullptr;
      Handle* h = impl->findHandle(sid, hid, &s);
      if (!h || h->peerSerial != serial) return;
      if (!answer) {
        impl->closePeer(*h);
        h->publishing = false;
        return impl->pluginError(*s, *h, tx, 465, "Error processing SDP");
      }
      json m = impl->event(*s, *h, tx,
                           {{"videoroom", "event"}, {"room", h->room}, {"configured", "ok"}});
      m["jsep"] = {{"type", "answer"}, {"sdp", *answer}};
      impl->send(s->conn, m);
    });
  });
}

// `attached` is the complete "attached" event, transaction included. It is held back until the
// peer's offer is there and then sent with it as a single message.
void RoomServer::Impl::subscribeWithMedia(Session& s, Handle& h, json attached) {
  closePeer(h);
  uint64_t serial = h.peerSerial = ++nextPeerSerial;
  // Started with a subscription, not with the server, so the feed stays idle until somebody
  // watches.
  feed->start();
  auto peer = MediaPeer::sender(feed, peerEvents(s, h, serial));
  if (!peer) {
    // Without a pipeline the room still speaks its signalling.
    attached["jsep"] = {{"type", "offer"},
                        {"sdp", signallingOnlySdp("offer", videoWidth, videoHeight)}};
    send(s.conn, attached);
    return;
  }
  attachPeer(h, peer);
  std::weak_ptr<Impl> weak = weak_from_this();
  uint64_t sid = s.id, hid = h.id;
  peer->offer([weak, sid, hid, serial, attached](std::optional<std::string> offer) {
    auto self = weak.lock();
    if (!self) return;
    // Mutable because the offer is added to this handler's own copy of the event.
    asio::post(self->ioc, [weak, sid, hid, serial, attached, offer]() mutable {
      auto impl = weak.lock();
      if (!impl) return;
      Session* s = nullptr;
      Handle* h = impl->findHandle(sid, hid, &s);
      if (!h || h->peerSerial != serial) return;
      if (!offer) {
        impl->closePeer(*h);
        // The transaction was not captured separately, so it is taken back out of the prepared
        // event.
        return impl->pluginError(*s, *h, attached.value("transaction", json()), 499,
                                 "Cannot offer the feed");
      }
      // The mids come from the peer's offer here, as the client has sent no SDP yet.
      h->mids.clear();
      for (const auto& line : platform::gst::sdpMediaLines(*offer)) h->mids.push_back(line.mid);
      attached["jsep"] = {
          {"type", "offer"},
          {"sdp", withImageAttr(*offer, impl->feed->width(), impl->feed->height())}};
      impl->send(s->conn, attached);
    });
  });
}

RoomServer::RoomServer(RoomServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

// A std::thread that is still joinable when destroyed ends the program, so the destructor stops
// and joins it.
RoomServer::~RoomServer() { stop(); }

// Returns true at once when already running. Otherwise each step runs only if those before it
// succeeded, and the first error is printed; after a failure the acceptor is closed, so that
// start() can be tried again.
bool RoomServer::start() {
  if (impl_->started.load()) return true;
  beast::error_code ec;
  auto address = asio::ip::make_address(impl_->options.host, ec);
  tcp::endpoint endpoint(address, impl_->options.port);
  if (!ec) impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "dhsim-room: cannot listen on %s:%u: %s\n", impl_->options.host.c_str(),
                 impl_->options.port, ec.message().c_str());
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    return false;
  }
  // Read back from the socket, because with a configured port of 0 the system picks one; url() and
  // port() report this value.
  impl_->boundPort = impl_->acceptor.local_endpoint().port();
  // After an earlier run() has returned, the io_context stays stopped until restart(), and the new
  // thread would return immediately.
  impl_->ioc.restart();
  impl_->work.emplace(impl_->ioc.get_executor());
  // Queued before the thread exists, so this first call does not compete with the I/O thread.
  impl_->accept();
  impl_->started = true;
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
  return true;
}

// Must not be called on the I/O thread, which it joins. Rooms, records and switches survive, so a
// restarted server continues with them, while sessions and connections are gone.
void RoomServer::stop() {
  if (!impl_->started.load()) return;
  impl_->run([impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    // drop() removes the connection from the table through onClosed(), so the loop walks a copy,
    // which also keeps each Conn alive during the call.
    auto conns = impl->conns;
    for (auto& [id, c] : conns) c->drop();
    impl->sessions.clear();
  });
  if (impl_->feed) impl_->feed->stop();
  // With the listener and every socket closed, the pending operations end and run() returns.
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Cleared only after the join: run() above would otherwise have skipped the closing work.
  impl_->started = false;
  impl_->conns.clear();
}

bool RoomServer::running() const { return impl_->started.load(); }
uint16_t RoomServer::port() const { return impl_->boundPort.load(); }
std::string RoomServer::url() const {
  return "ws://" + impl_->options.host + ":" + std::to_string(port()) + kPath;
}

// Adds a room or changes the feed id and token of an existing one, without touching whether the
// digital human is present. An empty token lets any session publish.
void RoomServer::addRoom(const std::string& room, uint64_t feedId, const std::string& token) {
  auto apply = [this, room, feedId, token] {
    Impl::Room& r = impl_->roomFor(room);
    r.feed = feedId;
    r.token = token;
  };
  // Before start() there is no I/O thread to hop to and run() would skip the work, so it is
  // applied directly.
  if (running()) {
    impl_->run(apply);
  } else {
    apply();
  }
}

void RoomServer::setVideoSize(int width, int height) {
  auto apply = [impl = impl_.get(), width, height] {
    impl->videoWidth = width;
    impl->videoHeight = height;
    if (impl->feed) impl->feed->setVideoSize(width, height);
    for (auto& [sid, s] : impl->sessions) {
      for (auto& [hid, h] : s.handles) {
        // Only started subscribers without a peer get a new offer that names the size; for those
        // with a peer the change goes through the feed.
        if (h.role != Impl::Role::Subscriber || !h.started || h.peer) continue;
        json m = impl->event(s, h, nullptr, {{"videoroom", "updated"}, {"room", h.room}});
        m["jsep"] = {{"type", "offer"}, {"sdp", signallingOnlySdp("offer", width, height)}};
        impl->send(s.conn, m);
      }
    }
  };
  if (running()) {
    impl_->run(apply);
  } else {
    apply();
  }
}

// Tells publishers that their peer connection was closed and closes it, leaving session and role
// in place. As in the controls below, a connection of 0 means all of them.
void RoomServer::hangUp(int connection) {
  impl_->run([impl = impl_.get(), connection] {
    impl->forSessions(connection, [&](Impl::Session& s) {
      for (auto& [hid, h] : s.handles) {
        if (h.role != Impl::Role::Publisher) continue;
        impl->send(
            s.conn,
            {{"janus", "hangup"}, {"session_id", s.id}, {"sender", h.id}, {"reason", "Close PC"}});
        impl->closePeer(h);
      }
    });
  });
}

// Expires sessions while the WebSocket stays open, so a client's next request for such a session
// gets "No such session" (458).
void RoomServer::sessionTimeout(int connection) {
  impl_->run([impl = impl_.get(), connection] {
    std::vector<uint64_t> gone;
    impl->forSessions(connection, [&](Impl::Session& s) {
      impl->send(s.conn, {{"janus", "timeout"}, {"session_id", s.id}});
      gone.push_back(s.id);
    });
    // Erased after the walk, because removing entries inside forSessions() would invalidate its
    // iterator.
    for (auto id : gone) impl->sessions.erase(id);
  });
}

void RoomServer::say(const std::string& text) {
  if (impl_->avatar) impl_->avatar->say(text);
}

ReceivedMedia RoomServer::receivedMedia() const {
  return impl_->meter ? impl_->meter->snapshot() : ReceivedMedia{};
}

uint64_t RoomServer::feedFramesSent() const { return impl_->feed ? impl_->feed->framesSent() : 0; }

void RoomServer::stallMedia(bool stalled) {
  if (impl_->feed) impl_->feed->setStalled(stalled);
}

// Acts on the peers alone and sends no signalling itself; a "hangup" goes out only if a peer then
// reports its connection as lost.
void RoomServer::dropIce(int connection) {
  impl_->run([impl = impl_.get(), connection] {
    impl->forSessions(connection, [&](Impl::Session& s) {
      for (auto& [hid, h] : s.handles) {
        if (h.peer) h.peer->dropIce();
      }
    });
  });
}

void RoomServer::setAnswerKeepalives(bool answer) {
  impl_->run([impl = impl_.get(), answer] { impl->answerKeepalives = answer; });
}

// While off, create, attach, destroy, detach, trickle and message requests get no reply and no
// record. Malformed messages and unknown sessions are still answered with errors.
void RoomServer::setAnswerRequests(bool answer) {
  impl_->run([impl = impl_.get(), answer] { impl->answerRequests = answer; });
}

// Reports to publishers that their video no longer arrives; the peer and the handle's state are
// left untouched.
void RoomServer::publishError(int connection) {
  impl_->run([impl = impl_.get(), connection] {
    impl->forSessions(connection, [&](Impl::Session& s) {
      for (auto& [hid, h] : s.handles) {
        if (h.role != Impl::Role::Publisher) continue;
        impl->send(s.conn, {{"janus", "media"},
                            {"session_id", s.id},
                            {"sender", h.id},
                            {"type", "video"},
                            {"receiving", false}});
      }
    });
  });
}

void RoomServer::setDuplicateSubscription(bool duplicate) {
  impl_->run([impl = impl_.get(), duplicate] { impl->duplicate = duplicate; });
}

void RoomServer::setRemoteMediaOperationFails(bool fail) {
  impl_->run([impl = impl_.get(), fail] { impl->remoteFail = fail; });
}

// An orderly close with code 1011 (internal error), in contrast to dropConnections(), which cuts
// the socket without one.
void RoomServer::failSignal(int connection) {
  impl_->run([impl = impl_.get(), connection] {
    auto conns = impl->conns;
    for (auto& [id, c] : conns) {
      if (connection == 0 || id == connection) c->close(websocket::close_code::internal_error);
    }
  });
}

// Unlike hangUp(), this reaches subscribers as well as publishers, and the caller chooses the
// reason.
void RoomServer::failMedia(int connection, const std::string& reason) {
  impl_->run([impl = impl_.get(), connection, reason] {
    impl->forSessions(connection, [&](Impl::Session& s) {
      for (auto& [hid, h] : s.handles) {
        if (h.role == Impl::Role::None) continue;
        impl->send(
            s.conn,
            {{"janus", "hangup"}, {"session_id", s.id}, {"sender", h.id}, {"reason", reason}});
        impl->closePeer(h);
      }
    });
  });
}

void RoomServer::digitalHumanLeave() {
  impl_->run([impl = impl_.get()] {
    for (auto& entry : impl->rooms) {
      const auto& name = entry.first;  // plain references: clang 14 cannot capture bindings
      auto& room = entry.second;
      if (!room.dhPresent) continue;
      // Changed before the events are sent, so from here on a subscription to the feed is refused
      // with 428.
      room.dhPresent = false;
      room.dhLeft = true;
      impl->forPublishers(name, [&](Impl::Session& s, Impl::Handle& h) {
        impl->send(
            s.conn,
            impl->event(s, h, nullptr,
                        {{"videoroom", "event"}, {"room", name}, {"unpublished", room.feed}}));
        impl->send(s.conn,
                   impl->event(s, h, nullptr,
                               {{"videoroom", "event"}, {"room", name}, {"leaving", room.feed}}));
      });
      // The subscriptions to the digital human end with it.
      for (auto& [sid, s] : impl->sessions) {
        for (auto& [hid, h] : s.handles) {
          if (h.role == Impl::Role::Subscriber && h.room == name && h.feed == room.feed) {
            // With the role gone, the same handle can subscribe again once the digital human is
            // back.
            h.role = Impl::Role::None;
            h.started = false;
            impl->closePeer(h);
          }
        }
      }
    }
  });
}

void RoomServer::digitalHumanJoin() {
  impl_->run([impl = impl_.get()] {
    for (auto& [name, room] : impl->rooms) {
      // Covers rooms it has left; where it has not come yet, the first publisher to join brings
      // it.
      if (room.dhLeft) impl->dhJoins(name, room);
    }
  });
}

void RoomServer::dropConnections(int connection) {
  impl_->run([impl = impl_.get(), connection] {
    auto conns = impl->conns;
    for (auto& [id, c] : conns) {
      if (connection == 0 || id == connection) c->drop();
    }
  });
}

// Affects connections accepted from now on; open ones continue.
void RoomServer::setRefuseUpgrades(bool refuse) {
  impl_->run([impl = impl_.get(), refuse] { impl->refuse = refuse; });
}

std::vector<RoomRecord> RoomServer::records() const {
  std::lock_guard lock(impl_->recMutex);
  return impl_->recs;
}

std::vector<RoomRecord> RoomServer::records(RoomRecord::Kind kind) const {
  std::vector<RoomRecord> out;
  // Works on the copy returned by the other overload, so the mutex is not held while filtering.
  for (auto& r : records()) {
    if (r.kind == kind) out.push_back(r);
  }
  return out;
}

void RoomServer::clearRecords() {
  std::lock_guard lock(impl_->recMutex);
  impl_->recs.clear();
}

// The condition is tested before the first wait, so records that are already there count. `done`
// runs with recMutex held and must not call records() or clearRecords(), which would lock it
// again. On timeout the result is that of a last test.
bool RoomServer::waitFor(const std::function<bool(const std::vector<RoomRecord>&)>& done,
                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->recMutex);
  return impl_->recCv.wait_for(lock, limit, [&] { return done(impl_->recs); });
}

// Counts from the last clearRecords(), not from this call: waiting for 2 after one is already
// recorded needs just one more.
bool RoomServer::waitForKind(RoomRecord::Kind kind, size_t n,
                             std::chrono::milliseconds limit) const {
  return waitFor([&](const std::vector<RoomRecord>& r) { return count(r, kind) >= n; }, limit);
}

size_t RoomServer::count(const std::vector<RoomRecord>& records, RoomRecord::Kind kind) {
  size_t n = 0;
  for (auto& r : records) n += r.kind == kind;
  return n;
}

// Counts WebSocket connections past their handshake, not entries of `sessions`. While the server
// is stopped run() skips the count and the result is 0.
int RoomServer::openSessions() const {
  int n = 0;
  impl_->run([&] {
    for (auto& [id, c] : impl_->conns) n += c->open;
  });
  return n;
}

}  // namespace dhsim
