/*
 * Plays a scripted signalling server: it accepts TCP or TLS connections, rules on each upgrade,
 * answers the JSON texts by their action and hands out room tickets. The data path runs from
 * acceptNext through decideUpgrade to onText, and a CONNECT goes on through onConnect and an
 * optional waiting queue to sendConnectReply. Sessions and behaviour switches belong to one I/O
 * thread, so public calls reach them through runSync, which posts and waits. Records and tickets
 * sit behind recordsMutex instead, so a test thread can read them or wait for them while the
 * server runs.
 */
#include "sim/Simulator.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "sim/HandshakeToken.h"
#include "sim/SimConnection.h"
#include "sim/WidgetPage.h"

namespace dhsim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// The video sizes a CONNECT may ask for, per side.
constexpr int64_t kMinVideoSide = 16;
constexpr int64_t kMaxVideoSide = 4096;

// The generator is per thread, so callers on the I/O thread and on a test thread need no lock.
// Taking the value modulo 16 keeps the digits evenly spread, because 16 divides the 64-bit range
// exactly.
std::string randomHex(size_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string out(n, '0');
  for (auto& c : out) c = digits[rng() % 16];
  return out;
}

// Cuts 32 random hex digits into groups of 8, 4, 4, 4 and 12, in upper case. The cast to unsigned
// char is what toupper requires of a plain char argument.
std::string uuid() {
  std::string h = randomHex(32);
  for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

// Wall-clock time rather than a steady clock, because decideUpgrade hands it to the token check as
// the current time.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Cuts at the first '?' or '#', whichever comes first: "/a?token=x" gives "/a", and a target with
// neither mark comes back whole.
std::string pathOf(const std::string& target) {
  auto q = target.find_first_of("?#");
  return q == std::string::npos ? target : target.substr(0, q);
}

// Parses with exceptions switched off: malformed text yields a discarded value, which is not an
// object, so it ends in nullopt just like an array or a non-string action.
std::optional<std::string> actionOf(const std::string& text) {
  auto doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("action");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

struct Simulator::Impl : SimConnectionHost {
  explicit Impl(SimulatorOptions o) : options(std::move(o)) {
    // An own room server is made only when no outside room is configured, by URL or by port.
    // Otherwise room stays null, and the code that uses it tests for that. It does not run until
    // start().
    if (options.serveRoom && options.roomUrl.empty() && options.roomPort == 0) {
      RoomServerOptions roomOptions = options.roomOptions;
      roomOptions.host = options.host;
      roomOptions.verbose = roomOptions.verbose || options.verbose;
      room = std::make_unique<RoomServer>(std::move(roomOptions));
    }
  }

  // ---- configuration and I/O-thread state ----
  SimulatorOptions options;
  // Declared ahead of the work guard, the acceptor and the sessions so that it is destroyed after
  // them; they hold objects bound to it.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  // Atomic because runSync compares it from other threads. The default value stands for no thread,
  // so nothing matches it before start() or after stop().
  std::atomic<std::thread::id> ioThreadId{};
  std::optional<asio::ssl::context> tlsContext;
  std::optional<tcp::acceptor> acceptor;
  // Raised at every successful listen, so an accept handler can tell whether the acceptor it was
  // started on is still the current one.
  int acceptorGeneration = 0;
  // The port really bound, also when port 0 was asked for. It survives closing the acceptor, which
  // lets restart() and setRefuseConnections() listen on the same port again.
  std::atomic<uint16_t> boundPort{0};
  std::atomic<bool> isRunning{false};
  std::unique_ptr<RoomServer> room;  // the own room server, when serving one

  struct Session {
    std::shared_ptr<SimConnection> conn;
    // Queue steps left before the CONNECT reply; 0 means the client is not waiting, and its
    // QUEUE_WAITING messages are then ignored.
    int queueLeft = 0;
    // Kept because the CONNECT reply may go out much later, in answer to a QUEUE_WAITING message,
    // yet must carry the id of the CONNECT itself.
    std::string connectRequestId;
    std::string roomName;
  };
  std::map<int, Session> sessions;  // I/O thread only
  int nextId = 0;                   // I/O thread only
  // The switches from here to refuse are plain fields: the setters write them through runSync and
  // the handlers read them on the I/O thread, so they need no lock.
  HeartbeatMode heartbeatMode = HeartbeatMode::Echo;
  bool answerConnect = true;
  int connectErrorCode = 0;
  std::string connectErrorMessage;
  bool stallUpgrade = false;
  bool refuse = false;

  // ---- records (any thread) ----
  mutable std::mutex recordsMutex;
  // Mutable, like the mutex, so that the const wait methods can block on it.
  mutable std::condition_variable recordsChanged;
  std::vector<Record> recordList;
  std::vector<RoomTicket> ticketList;
  std::atomic<int> accepted{0};
  // Raised in onUpgraded and lowered in onEnded while the session is still in the map; stop() sets
  // it back to zero.
  std::atomic<int> openWs{0};

  void record(int id, Record::Kind kind, std::string data) {
    {
      // The lock covers only the append. Waiters are woken after it is released, so they do not
      // wake just to block on the same mutex.
      std::lock_guard<std::mutex> lock(recordsMutex);
      recordList.push_back(Record{id, kind, std::move(data)});
    }
    recordsChanged.notify_all();
  }

  void log(const std::string& line) override {
    if (options.verbose) std::cerr << "dh-sim: " << line << std::endl;
  }

  bool onIoThread() const { return std::this_thread::get_id() == ioThreadId.load(); }

  // Runs `fn` on the I/O thread and waits for it (runs it at once when already there, or when
  // the server is not running).
  template <class Fn>
  auto runSync(Fn fn) -> decltype(fn()) {
    // Posting to the own thread and then waiting would block forever, so a call made on the I/O
    // thread runs directly. With no I/O thread running there is nobody to post to, and the caller
    // runs it itself.
    if (onIoThread() || !isRunning.load()) return fn();
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    // Capturing the local task by reference works because this call does not return before the
    // result is ready. An exception thrown by fn travels through the future to the caller.
    asio::post(io, [&task] { task(); });
    return result.get();
  }

  // ---- listening ----

  bool listen(uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options.host, ec);
    if (ec) {
      std::cerr << "dh-sim: bad host " << options.host << ": " << ec.message() << std::endl;
      return false;
    }
    // Built as a local and moved into the member only once it listens, so a failed attempt leaves
    // acceptor, boundPort and the generation untouched. Each step is skipped after the first
    // error, which keeps that error for the message.
    tcp::acceptor a(io);
    tcp::endpoint endpoint(address, port);
    a.open(endpoint.protocol(), ec);
    // Lets the same port be bound again soon after a close, while old connections may still linger
    // in the TCP stack; restart() depends on this.
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::cerr << "dh-sim: cannot listen on " << options.host << ":" << port << ": "
                << ec.message() << std::endl;
      return false;
    }
    // Asked from the socket, since port 0 lets the system choose one.
    boundPort = a.local_endpoint().port();
    acceptor.emplace(std::move(a));
    ++acceptorGeneration;
    acceptNext();
    return true;
  }

  void closeAcceptor() {
    if (!acceptor) return;
    boost::system::error_code ec;
    acceptor->close(ec);
    // An empty optional is the sign for "not listening" that acceptNext and its pending handler
    // look at.
    acceptor.reset();
  }

  void acceptNext() {
    if (!acceptor) return;
    acceptor->async_accept([this, generation = acceptorGeneration](boost::system::error_code ec,
                                                                   tcp::socket s) {
      // An accept may have succeeded just before the acceptor was closed and replaced, so its
      // handler runs with no error and a live acceptor. With a captured generation of 1 against a
      // current 2 it stops here, instead of starting a second accept loop on the new acceptor.
      if (ec || !acceptor || generation != acceptorGeneration) return;  // closed or replaced
      int id = ++nextId;
      boost::system::error_code pe;
      s.set_option(tcp::no_delay(true), pe);
      // A peer that has already gone makes this fail; the connection is still recorded, with an
      // empty address.
      auto peer = s.remote_endpoint(pe);
      accepted.fetch_add(1);
      record(id, Record::Kind::Accepted,
             pe ? std::string() : peer.address().to_string() + ":" + std::to_string(peer.port()));
      log("connection " + std::to_string(id) + " accepted");
      auto conn =
          SimConnection::create(id, std::move(s), tlsContext ? &*tlsContext : nullptr, *this);
      // Stored before start(), so that the callbacks of the connection find their session.
      sessions[id].conn = conn;
      conn->start();
      acceptNext();
    });
  }

  // ---- SimConnectionHost ----

  Upgrade decideUpgrade(int id, const std::string& target) override {
    // Stalling wins over the token check, so a stalled upgrade is neither accepted nor refused,
    // whatever token it carries.
    if (stallUpgrade) return Upgrade::Stall;
    // Tokens are checked only when both key and IV are configured; with either one empty, every
    // upgrade that is not stalled is accepted.
    if (!options.aesKey.empty() && !options.aesIv.empty()) {
      auto token = HandshakeToken::queryValue(target, "token");
      auto check = HandshakeToken::check(token.value_or(""), options.aesKey, options.aesIv, nowMs(),
                                         options.tokenMaxAge);
      if (check != HandshakeToken::Check::Ok) {
        log("connection " + std::to_string(id) + " token " +
            (check == HandshakeToken::Check::Missing ? "missing"
             : check == HandshakeToken::Check::Stale ? "stale"
                                                     : "bad"));
        // A missing token is reported as Unauthorized; a stale or otherwise failing one as
        // Forbidden.
        return check == HandshakeToken::Check::Missing ? Upgrade::Unauthorized : Upgrade::Forbidden;
      }
    }
    return Upgrade::Accept;
  }

  void onUpgraded(int id, const std::string& target) override {
    openWs.fetch_add(1);
    // The query may hold the token: the record keeps only the path.
    record(id, Record::Kind::Upgraded, pathOf(target));
    log("connection " + std::to_string(id) + " upgraded " + pathOf(target));
  }

  void onRefused(int id, unsigned status, const std::string& target) override {
    record(id, Record::Kind::Refused, std::to_string(status) + " " + pathOf(target));
  }

  void onStalled(int id, const std::string& target) override {
    record(id, Record::Kind::Stalled, pathOf(target));
    log("connection " + std::to_string(id) + " upgrade stalled");
  }

  HttpAnswer onHttp(int id, const std::string& method, const std::string& target) override {
    record(id, Record::Kind::HttpGet, method + " " + target);
    log("connection " + std::to_string(id) + " http " + method + " " + target);
    HttpAnswer answer;
    if ((method == "GET" || method == "HEAD") && pathOf(target) == kWidgetPath) {
      answer.status = 200;
      answer.contentType = "text/html; charset=utf-8";
      answer.body = WidgetPage::html();
    } else if (method != "GET" && method != "HEAD") {
      answer.status = 405;
      answer.body = "method not allowed\n";
    } else {
      // The status stays at the 404 that HttpAnswer starts with.
      answer.body = "not found\n";
    }
    return answer;
  }

  void onBinary(int id, std::string bytes) override {
    log("connection " + std::to_string(id) + " binary " + std::to_string(bytes.size()) + " bytes");
    record(id, Record::Kind::Binary, std::move(bytes));
  }

  void onEnded(int id, const std::string& how) override {
    // After dropAll the session may already be out of the map; then only the Closed record is
    // written. The connection is asked for its kind before erase, which gives up the host's
    // reference to it.
    auto it = sessions.find(id);
    if (it != sessions.end()) {
      if (it->second.conn->isWebSocket()) openWs.fetch_sub(1);
      sessions.erase(it);
    }
    record(id, Record::Kind::Closed, how);
    log("connection " + std::to_string(id) + " ended: " + how);
  }

  void onText(int id, std::string text) override {
    // Only the action and the size: a CONNECT body carries the account credentials.
    if (options.verbose) {
      log("connection " + std::to_string(id) + " text " + actionOf(text).value_or("(no action)") +
          ", " + std::to_string(text.size()) + " bytes");
    }
    // Recorded before any parsing, so texts that are not JSON or have no action can be seen and
    // waited for too.
    record(id, Record::Kind::Text, text);
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    Session& session = it->second;
    auto doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) return;
    std::string action =
        doc.value("action", json()).is_string() ? doc["action"].get<std::string>() : std::string();
    std::string requestId = doc.contains("requestId") && doc["requestId"].is_string()
                                ? doc["requestId"].get<std::string>()
                                : std::string();
    if (action == "HEART_BEAT") {
      // Ignore sends nothing. WrongId answers with a fresh id that matches no request. Echo
      // returns the id of the client, and leaves the field out when the client sent none.
      if (heartbeatMode == HeartbeatMode::Ignore) return;
      json reply = {{"action", "HEART_BEAT"}, {"code", 0}};
      reply["requestId"] = heartbeatMode == HeartbeatMode::WrongId ? uuid() : requestId;
      if (heartbeatMode == HeartbeatMode::Echo && !doc.contains("requestId")) {
        reply.erase("requestId");
      }
      session.conn->sendText(reply.dump());
    } else if (action == "CONNECT") {
      onConnect(id, session, doc, requestId);
    } else if (action == "QUEUE_WAITING") {
      // With options.queue at 2, CONNECT is answered by a notice with position 2. The client's
      // first QUEUE_WAITING lowers the count to 1 and brings a notice with position 1; the second
      // lowers it to 0 and brings the CONNECT reply.
      if (session.queueLeft <= 0) return;
      if (--session.queueLeft > 0) {
        sendQueueNotice(session);
      } else {
        sendConnectReply(id, session);
      }
    } else if (action == "TEXT_QUERY") {
      std::string question = bodyText(doc);
      json body = {
          {"type", "answer"}, {"query", question}, {"content", "这是数字人的回答：" + question}};
      // The inner body is dumped first, so "body" travels as JSON text inside a string and not as
      // a nested object. Queue notices differ: their body is a nested object.
      session.conn->sendText(envelope("TEXT_QUERY", requestId, body.dump()).dump());
      if (room) room->say(body["content"].get<std::string>());
    } else if (action == "TEXT_RENDER") {
      std::string content = bodyText(doc);
      if (room) room->say(content);
      // Start and end go out back to back; the end does not wait for the room to finish speaking.
      session.conn->sendText(
          envelope("TEXT_RENDER", requestId, json({{"type", "start"}, {"content", content}}).dump())
              .dump());
      session.conn->sendText(
          envelope("TEXT_RENDER", requestId, json({{"type", "end"}, {"content", content}}).dump())
              .dump());
    } else if (action == "FACE_RECOGNITION" || action == "CAMERA_CAPTURE") {
      // Recognition: the simulator recognises nothing, but says what image it received.
      json image = json::parse(bodyText(doc), nullptr, false);
      size_t base64 = 0;
      if (image.is_object() && image.value("imageBase64", json()).is_string()) {
        base64 = image["imageBase64"].get_ref<const std::string&>().size();
      }
      json body = {{"type", "result"},
                   {"format", image.is_object() ? image.value("format", json()) : json()},
                   {"imageBase64Length", base64},
                   {"recognised", false}};
      session.conn->sendText(envelope(action, requestId, body.dump()).dump());
    }
  }

  // ---- protocol ----

  static json envelope(const std::string& action, const std::string& requestId, json body) {
    // A reply without a request id gets a new one, so the field is present in each envelope.
    json e = {{"action", action}, {"code", 0}, {"message", "success"}, {"body", std::move(body)}};
    e["requestId"] = requestId.empty() ? uuid() : requestId;
    return e;
  }

  static json errorEnvelope(const std::string& action, const std::string& requestId, int code,
                            const std::string& message) {
    // Unlike envelope(), this leaves out an empty action or request id, so an error can be sent
    // that names neither.
    json e = {{"code", code}, {"message", message}};
    if (!action.empty()) e["action"] = action;
    if (!requestId.empty()) e["requestId"] = requestId;
    return e;
  }

  // The text of a body: the plain text, or "content" of a body that is JSON text of an object.
  static std::string bodyText(const json& doc) {
    // A body of "hi" gives "hi", and a body of {"content":"hi"} gives "hi" as well. JSON without a
    // string "content" is returned as it stands, and a missing or non-string body gives an empty
    // string.
    auto it = doc.find("body");
    if (it == doc.end() || !it->is_string()) return std::string();
    std::string text = it->get<std::string>();
    auto inner = json::parse(text, nullptr, false);
    if (inner.is_object() && inner.contains("content") && inner["content"].is_string()) {
      return inner["content"].get<std::string>();
    }
    return text;
  }

  void onConnect(int id, Session& session, const json& doc, const std::string& requestId) {
    // The client gets no answer at all while the connection stays open, which lets a test drive
    // its CONNECT timeout.
    if (!answerConnect) return;
    session.connectRequestId = requestId;
    // A configured error comes before all checks of the body, so even a valid CONNECT receives it.
    if (connectErrorCode != 0) {
      session.conn->sendText(
          errorEnvelope("CONNECT", requestId, connectErrorCode, connectErrorMessage).dump());
      return;
    }
    json body;
    if (doc.contains("body") && doc["body"].is_string()) {
      body = json::parse(doc["body"].get<std::string>(), nullptr, false);
    }
    if (!body.is_object()) {
      session.conn->sendText(
          errorEnvelope("CONNECT", requestId, 1002, "CONNECT body is not JSON text of an object")
              .dump());
      return;
    }
    // A missing or non-string field reads as empty, which cannot equal a configured, non-empty
    // value; the checks below therefore refuse it.
    auto field = [&](const char* key) {
      return body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                         : std::string();
    };
    // An option left empty is not checked. The wrong values are not logged, only the fact that
    // they were wrong.
    if ((!options.appId.empty() && field("appId") != options.appId) ||
        (!options.appKey.empty() && field("appKey") != options.appKey)) {
      log("connection " + std::to_string(id) + " CONNECT with wrong appId or appKey");
      session.conn->sendText(
          errorEnvelope("CONNECT", requestId, 1001, "appId or appKey is invalid").dump());
      return;
    }
    if (!options.token.empty() && field("token") != options.token) {
      log("connection " + std::to_string(id) + " CONNECT with wrong token");
      session.conn->sendText(errorEnvelope("CONNECT", requestId, 1003, "token is invalid").dump());
      return;
    }
    // A second CONNECT on the same connection must not inherit the room name of the first.
    session.roomName.clear();
    if (body.contains("parameters") && body["parameters"].is_object()) {
      const json& p = body["parameters"];
      if (p.contains("roomName") && p["roomName"].is_string()) {
        session.roomName = p["roomName"].get<std::string>();
      }
      // The digital human is drawn at the size the client asks for (within reason).
      auto dimension = [&](const char* key) -> int {
        // 0 stands for "no usable size": a missing or non-integer value, or one outside the
        // limits. So 15 gives 0, while 16 and 4096 pass. One bad side leaves the video size as it
        // was, since both must be above 0.
        if (!p.contains(key) || !p[key].is_number_integer()) return 0;
        int64_t v = p[key].get<int64_t>();
        return v >= kMinVideoSide && v <= kMaxVideoSide ? static_cast<int>(v) : 0;
      };
      int width = dimension("resolutionWidth");
      int height = dimension("resolutionHeight");
      if (room && width > 0 && height > 0) room->setVideoSize(width, height);
    }
    if (options.queue > 0) {
      session.queueLeft = options.queue;
      sendQueueNotice(session);
      return;
    }
    sendConnectReply(id, session);
  }

  void sendQueueNotice(Session& session) {
    json e = {{"action", "QUEUE_WAITING"},
              {"requestId", uuid()},
              {"code", 0},
              {"body", {{"position", session.queueLeft}, {"total", options.queue}}}};
    session.conn->sendText(e.dump());
  }

  std::string currentRoomUrl() const {
    // The order decides: a fixed URL, then a non-empty answer from the provider, then the own room
    // server, and last a URL built from a port. The provider is asked anew for each ticket, so its
    // answer may change between connections.
    if (!options.roomUrl.empty()) return options.roomUrl;
    if (options.roomUrlProvider) {
      std::string url = options.roomUrlProvider();
      if (!url.empty()) return url;
    }
    if (options.roomPort == 0 && room) {
      // The room server speaks plain WebSocket, also beside a TLS simulator.
      return "ws://" + hostForUrl() + ":" + std::to_string(room->port()) + RoomServer::kPath;
    }
    // A configured roomPort is addressed with plain ws. Without one, the port of the simulator
    // itself is used, and the scheme follows its TLS setting.
    uint16_t port = options.roomPort != 0 ? options.roomPort : boundPort.load();
    bool secure = options.roomPort == 0 && tlsContext.has_value();
    return std::string(secure ? "wss://" : "ws://") + hostForUrl() + ":" + std::to_string(port) +
           "/janus";
  }

  std::string hostForUrl() const {
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1"
    // becomes "[::1]".
    return options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  }

  void sendConnectReply(int id, Session& session) {
    RoomTicket t;
    t.connection = id;
    t.sessionId = uuid();
    t.rtcServerUrl = currentRoomUrl();
    t.appId = options.rtcAppId;
    // The numbers are derived from the connection id so that they differ between connections.
    // Connection 7 gets clientId "100007", feedId "900007" and, if it named no room,
    // "dhsim-room-7".
    t.roomName = session.roomName.empty() ? "dhsim-room-" + std::to_string(id) : session.roomName;
    t.clientId = std::to_string(100000 + id);
    t.clientToken = randomHex(32);
    t.feedId = std::to_string(900000 + id);
    t.udpDomain = options.udpDomain;
    json params = {{"sessionId", t.sessionId}, {"rtcServerUrl", t.rtcServerUrl},
                   {"appId", t.appId},         {"roomName", t.roomName},
                   {"clientId", t.clientId},   {"clientToken", t.clientToken},
                   {"feedId", t.feedId},       {"rtcExternalInfo", {{"udpDomain", t.udpDomain}}}};
    {
      // The lock ends before onTicket is called, so that callback may read tickets() without
      // locking the mutex twice.
      std::lock_guard<std::mutex> lock(recordsMutex);
      ticketList.push_back(t);
    }
    // Registered before the reply goes out, so the client finds its room ready.
    if (room) room->addRoom(t.roomName, std::stoull(t.feedId), t.clientToken);
    // Runs on the I/O thread ahead of the reply; a slow callback holds up the reply and all other
    // connections.
    if (options.onTicket) options.onTicket(t);
    session.conn->sendText(envelope("CONNECT", session.connectRequestId, params.dump()).dump());
  }

  // ---- commands (I/O thread) ----

  std::vector<std::shared_ptr<SimConnection>> targets(int connection) const {
    // Connection 0 selects all upgraded connections; those still in the handshake are left out.
    // The result holds its own references, so callers can act on it even if the session map
    // changes meanwhile.
    std::vector<std::shared_ptr<SimConnection>> out;
    for (auto& [id, s] : sessions) {
      if ((connection == 0 || connection == id) && s.conn->isWebSocket()) out.push_back(s.conn);
    }
    return out;
  }

  void sendToAll(int connection, const std::string& text, bool binary) {
    for (auto& c : targets(connection)) {
      if (binary) {
        c->sendBinary(text);
      } else {
        c->sendText(text);
      }
    }
  }

  void dropAll() {
    // Collected first, because onEnded erases from the session map and must not do so under a
    // running loop over it.
    std::vector<std::shared_ptr<SimConnection>> all;
    for (auto& [id, s] : sessions) all.push_back(s.conn);
    for (auto& c : all) c->drop();
    sessions.clear();
  }
};

Simulator::Simulator(SimulatorOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

Simulator::~Simulator() { stop(); }

bool Simulator::start() {
  if (impl_->isRunning) return true;
  auto& o = impl_->options;
  if (!o.tlsCertFile.empty() || !o.tlsKeyFile.empty()) {
    if (o.tlsCertFile.empty() || o.tlsKeyFile.empty()) {
      std::cerr << "dh-sim: TLS needs both a certificate and a key" << std::endl;
      return false;
    }
    // Must exist before listen(), since each accepted connection is given a pointer to it.
    impl_->tlsContext.emplace(asio::ssl::context::tls_server);
    auto& ctx = *impl_->tlsContext;
    boost::system::error_code ec;
    // With the older protocols switched off, TLS 1.2 is the lowest version a client can use.
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1,
                    ec);
    if (!ec) ctx.use_certificate_chain_file(o.tlsCertFile, ec);
    if (!ec) ctx.use_private_key_file(o.tlsKeyFile, asio::ssl::context::pem, ec);
    if (ec) {
      std::cerr << "dh-sim: cannot load TLS files: " << ec.message() << std::endl;
      impl_->tlsContext.reset();
      return false;
    }
  } else {
    // An earlier start may have left a context behind, and its presence alone decides between TLS
    // and plain.
    impl_->tlsContext.reset();
  }
  // The room server comes up first, so its port is known by the time a client can get a ticket. If
  // listening then fails, it is stopped again.
  if (impl_->room && !impl_->room->start()) return false;
  // A stopped io_context makes run() return at once until it is restarted, so a start after stop()
  // needs this.
  impl_->io.restart();
  if (!impl_->listen(o.port)) {
    if (impl_->room) impl_->room->stop();
    return false;
  }
  // Keeps run() from returning when nothing is pending, for example while connections are refused
  // and no client is left.
  impl_->work.emplace(impl_->io.get_executor());
  impl_->isRunning = true;
  std::promise<void> started;
  auto ready = started.get_future();
  impl_->thread = std::thread([impl = impl_.get(), &started] {
    impl->ioThreadId = std::this_thread::get_id();
    started.set_value();
    impl->io.run();
  });
  // Waits until ioThreadId is set, so that runSync can already tell the I/O thread apart when
  // start() returns.
  ready.wait();
  impl_->log("listening on " + url());
  if (impl_->room) impl_->log("room server on " + roomUrl());
  return true;
}

void Simulator::stop() {
  // Call this from a thread other than the I/O thread, so not from onTicket: it joins that thread,
  // and a thread cannot join itself.
  if (!impl_->isRunning) return;
  impl_->runSync([impl = impl_.get()] {
    impl->closeAcceptor();
    impl->dropAll();
  });
  impl_->work.reset();
  // Comes after the drop above has run, because stopping first would leave the posted task waiting
  // and runSync blocked.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Completions of the dropped connections still queued: they find them ended and let go.
  impl_->io.restart();
  // The I/O thread has been joined, so these last handlers run on the calling thread with nothing
  // beside them.
  impl_->io.poll();
  impl_->isRunning = false;
  impl_->ioThreadId = std::thread::id();
  impl_->sessions.clear();
  impl_->openWs = 0;
  if (impl_->room) impl_->room->stop();
}

bool Simulator::running() const { return impl_->isRunning; }
uint16_t Simulator::port() const { return impl_->boundPort; }
bool Simulator::tls() const { return impl_->tlsContext.has_value(); }

std::string Simulator::url() const {
  return std::string(tls() ? "wss://" : "ws://") + impl_->hostForUrl() + ":" +
         std::to_string(port()) + kSignallingPath;
}

std::string Simulator::widgetUrl() const {
  return std::string(tls() ? "https://" : "http://") + impl_->hostForUrl() + ":" +
         std::to_string(port()) + kWidgetPath;
}

std::string Simulator::roomUrl() const {
  // While the server runs, the provider callback is therefore called on the I/O thread.
  return impl_->runSync([impl = impl_.get()] { return impl->currentRoomUrl(); });
}

RoomServer* Simulator::roomServer() const { return impl_->room.get(); }

ReceivedMedia Simulator::receivedMedia() const {
  return impl_->room ? impl_->room->receivedMedia() : ReceivedMedia{};
}

void Simulator::closeConnections(int connection, uint16_t code) {
  impl_->runSync([impl = impl_.get(), connection, code] {
    // Only upgraded connections can take a close frame; resetConnections also reaches those still
    // in the handshake.
    for (auto& c : impl->targets(connection)) c->closeClean(code);
  });
}

void Simulator::resetConnections(int connection) {
  impl_->runSync([impl = impl_.get(), connection] {
    std::vector<std::shared_ptr<SimConnection>> all;
    for (auto& [id, s] : impl->sessions) {
      if (connection == 0 || connection == id) all.push_back(s.conn);
    }
    for (auto& c : all) c->reset();
  });
}

void Simulator::setHeartbeatMode(HeartbeatMode mode) {
  impl_->runSync([impl = impl_.get(), mode] { impl->heartbeatMode = mode; });
}

void Simulator::setAnswerConnect(bool answer) {
  impl_->runSync([impl = impl_.get(), answer] { impl->answerConnect = answer; });
}

void Simulator::setConnectError(int code, std::string message) {
  impl_->runSync([impl = impl_.get(), code, message = std::move(message)] {
    impl->connectErrorCode = code;
    impl->connectErrorMessage = message;
  });
}

void Simulator::setStallUpgrade(bool stall) {
  impl_->runSync([impl = impl_.get(), stall] { impl->stallUpgrade = stall; });
}

void Simulator::setRefuseConnections(bool refuse) {
  impl_->runSync([impl = impl_.get(), refuse] {
    // Repeating the current state must do nothing: a second "false" would otherwise try to bind
    // the port that is already open.
    if (refuse == impl->refuse) return;
    impl->refuse = refuse;
    if (refuse) {
      // Only the listener goes away, so new clients cannot connect while the open sessions carry
      // on.
      impl->closeAcceptor();
    } else {
      impl->listen(impl->boundPort);
    }
  });
}

bool Simulator::restart() {
  if (!impl_->isRunning) return false;
  return impl_->runSync([impl = impl_.get()] {
    // Simulates a server restart within one I/O task: listener and connections go, then the same
    // port opens again. Records, tickets, behaviour switches other than refuse, and the room
    // server are kept.
    impl->closeAcceptor();
    impl->dropAll();
    impl->refuse = false;
    impl->log("restarting");
    return impl->listen(impl->boundPort);
  });
}

void Simulator::sendText(const std::string& text, int connection) {
  // The text is captured by reference, which holds because runSync returns only after the sending
  // call has run.
  impl_->runSync(
      [impl = impl_.get(), &text, connection] { impl->sendToAll(connection, text, false); });
}

void Simulator::sendBinary(const std::string& bytes, int connection) {
  impl_->runSync(
      [impl = impl_.get(), &bytes, connection] { impl->sendToAll(connection, bytes, true); });
}

void Simulator::sendErrorEnvelope(int code, const std::string& message, const std::string& action,
                                  int connection) {
  // The fresh request id matches no request of the client, so the error arrives unasked for.
  sendText(Impl::errorEnvelope(action, uuid(), code, message).dump(), connection);
}

void Simulator::sendNonJson(int connection) { sendText("this is not JSON {", connection); }

void Simulator::sendJsonArray(int connection) {
  // Valid JSON whose top level is not an object, unlike the text of sendNonJson, which does not
  // parse at all.
  sendText(R"([{"action":"HEART_BEAT","requestId":"1"},2,"three"])", connection);
}

void Simulator::sendOversizeFrame(int connection) {
  sendText(std::string(kOversizeFrame, 'x'), connection);
}

void Simulator::sendDownClient(const std::string& commandType, int connection) {
  json body = {{"command", {{"type", commandType}}}};
  sendText(Impl::envelope("DOWN_CLIENT", "", body.dump()).dump(), connection);
}

void Simulator::sendQueueWaiting(int position, int connection) {
  // Sends a notice only; queueLeft of the session is not touched, so the real queue goes on from
  // where it was.
  json e = {{"action", "QUEUE_WAITING"},
            {"requestId", uuid()},
            {"code", 0},
            {"body", {{"position", position}}}};
  sendText(e.dump(), connection);
}

std::vector<Record> Simulator::records() const {
  std::lock_guard<std::mutex> lock(impl_->recordsMutex);
  return impl_->recordList;
}

std::vector<std::string> Simulator::texts(int connection) const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(impl_->recordsMutex);
  for (auto& r : impl_->recordList) {
    if (r.kind == Record::Kind::Text && (connection == 0 || r.connection == connection)) {
      out.push_back(r.data);
    }
  }
  return out;
}

std::vector<std::string> Simulator::messagesWithAction(const std::string& action,
                                                       int connection) const {
  std::vector<std::string> out;
  // texts() returns copies and has released the lock by now, so the JSON parsing does not hold up
  // recording.
  for (auto& t : texts(connection)) {
    // An empty optional never equals a string, so texts without an action drop out here.
    if (actionOf(t) == action) out.push_back(t);
  }
  return out;
}

void Simulator::clearRecords() {
  std::lock_guard<std::mutex> lock(impl_->recordsMutex);
  // Connection ids and the accepted counter carry on; only the two lists are emptied.
  impl_->recordList.clear();
  impl_->ticketList.clear();
}

bool Simulator::waitFor(const std::function<bool(const std::vector<Record>&)>& done,
                        std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->recordsMutex);
  // The predicate runs with recordsMutex held, so it must use the list it is given; calling
  // records() or texts() from it would lock the mutex twice. It is tested before the first wait,
  // so records already there count, and once more at the time limit.
  return impl_->recordsChanged.wait_for(lock, limit, [&] { return done(impl_->recordList); });
}

bool Simulator::waitForAction(const std::string& action, size_t count,
                              std::chrono::milliseconds limit) const {
  return waitFor(
      [&](const std::vector<Record>& list) {
        // Counts over the whole list since the last clearRecords(), not from the moment of the
        // call: waiting for a second HEART_BEAT needs a count of 2 if the first is still recorded.
        size_t n = 0;
        for (auto& r : list) {
          if (r.kind == Record::Kind::Text && actionOf(r.data) == action) ++n;
        }
        return n >= count;
      },
      limit);
}

bool Simulator::waitForKind(Record::Kind kind, int connection,
                            std::chrono::milliseconds limit) const {
  return waitFor(
      [&](const std::vector<Record>& list) {
        for (auto& r : list) {
          if (r.kind == kind && (connection == 0 || r.connection == connection)) return true;
        }
        return false;
      },
      limit);
}

int Simulator::openSessions() const { return impl_->openWs; }
int Simulator::acceptedConnections() const { return impl_->accepted; }

std::vector<RoomTicket> Simulator::tickets() const {
  std::lock_guard<std::mutex> lock(impl_->recordsMutex);
  return impl_->ticketList;
}

std::string Simulator::makeToken(const std::string& aesKey, const std::string& aesIv,
                                 int64_t timestampMs) {
  return HandshakeToken::make(aesKey, aesIv, timestampMs);
}

}  // namespace dhsim
