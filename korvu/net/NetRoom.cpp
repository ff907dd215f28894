// The network room over the Janus VideoRoom API.
//
// Session: "create" (with the room token), "keepalive" every keepaliveInterval, "attach" of
// "janus.plugin.videoroom" for the publisher and one handle per subscription, "detach",
// "destroy". The session ends with a "destroy" (on logout and when the signalling fails while
// the server still has the session); the socket is closed with a close frame once the server
// confirms it, or a second later. Rooms keyed by strings (Janus's "string_ids") get every id as
// a string (NetRoomOptions::stringIds, or found out at join).
// Publisher: "join" (ptype publisher, room, id = the login's user id, display),
// "publish" with an SDP offer, "configure" with per-stream send flags (streams: [{mid, send}])
// for audio/video on/off, "leave". Subscriber: "join" (ptype subscriber, streams: [{feed}]),
// "start" with the SDP answer to the server's offer (also after an "updated" renegotiation),
// "configure" with the subscription's mids for the remote audio/video play state, "leave".
// ICE candidates trickle both ways ("trickle" with {sdpMLineIndex, candidate}, then
// {completed: true}); the media engine's own candidates wait until the handle's SDP has gone.
// With a fixed media server address (setMediaServerIp), each candidate of the server's, in its
// SDP or trickled, is handed to the engine twice: as announced and at that address.
//
// How the server's messages become room events and connection states:
//
//   signalling                                        callback
//   ------------------------------------------------  ------------------------------------------
//   login starts (resolve, connect, upgrade)          state 150 (type 1)
//   connect / TLS / upgrade fails                     onErrorInfoUpdate(-1 / -2 / -3), state 153
//                                                     (type 1)
//   "create" succeeds                                 state 151 (type 1)
//   "create"/"attach"/publisher "join" answered with  onErrorInfoUpdate(code), state 153 (type 1)
//     an error (Janus error or videoroom error_code)
//   "error" 458 (no such session) to any request      onErrorInfoUpdate(458), state 153 (type 1)
//   "timeout" of the session                          state 153 (type 1)
//   socket closed or broken while not logging out     state 153 (type 1)
//   socket closed after logoutRtcRoom()               state 152 (type 1)
//   publisher handle attached                         event 100 (own user)
//   "joined"                                          external capture device made
//                                                     (korvu_create, korvu_allocateAndStart),
//                                                     then event 101 (own user, display)
//   "publishers" (also the list in "joined")          event 102 per new publisher (id, display),
//                                                     onStreamInfoUpdate(Published)
//   "joining" (a participant that does not publish)   event 110
//   "leaving" of a publisher                          event 103 (the publisher)
//   "leaving" of another participant                  event 111
//   "unpublished" (once per feed, also when repeated) onStreamInfoUpdate(Unpublished); the
//     or "leaving" of a subscribed feed                 subscription is detached
//   "hangup" for an abnormal reason (ICE failed,      state 203 (type 2)
//     DTLS alert, "Gathering error", ...), or the
//     media engine's peer connection failing
//   a "hangup" for a normal reason ("Close PC",       state 202 (type 2), event 104
//     "Janus API", "Detach")
//   a keepalive not answered in time                  event 105
//   any other request not answered in time            event 106
//   publish/subscribe offer or answer sent            state 200 (type 2)
//   publish/subscribe offer or answer not made        state 203 (type 2)
//   "webrtcup"                                        state 201 (type 2)
//   "media" receiving on the publisher handle         event 107 (once per publish)
//   "media" not receiving on the publisher handle,    event 109
//     or "publish" answered with an error
//   "media" receiving on a subscriber handle          event 108 (once per subscription), then the
//                                                     remote video view's size report
//   "slowlink"                                        event 112, onEngineStatisticsInfo
//   subscribing to a feed already subscribed, or      event 124 (the feed)
//     subscriber "join" error 425 / 436
//   any other subscriber "join" error, or a           event 125, onErrorInfoUpdate(code); the
//     subscriber "start" answered with an error         subscription is detached
//   subscriber "configure" answered "configured"      event 128 (the feed)
//   subscriber "configure" answered with an error     event 129 (the feed)
//
// Every error carries the server's own code (KorvuRtcRoomDelegate.h lists them); only failures
// without an answer carry a negative code of ours.
// Events about this client carry its own user id and display name; events about a feed carry
// the feed's id and display. After logoutRtcRoom() only state 152 is reported.
#include "korvu/net/NetRoom.h"

#include <utility>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "korvu/KorvuLog.h"
#include "korvu/RtcConnectState.h"
#include "korvu/net/GstMediaEngine.h"
#include "platform/Backend.h"
#include "platform/WebSocket.h"
#include "platform/gst/WebRtcSupport.h"

namespace korvu::net {

namespace asio = boost::asio;
using json = nlohmann::json;
using error_code = boost::system::error_code;

namespace {

constexpr const char* kPlugin = "janus.plugin.videoroom";
constexpr const char* kSubprotocol = "janus-protocol";

bool isDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

int64_t idOf(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_string() && isDigits(v.get<std::string>())) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
    }
  }
  return 0;
}

// The room's own code in an answer: Janus's "error" code, else the VideoRoom's "error_code".
std::optional<int32_t> codeIn(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  if (reply.value("janus", "") == "error" && reply.contains("error") &&
      reply["error"].is_object() && reply["error"].contains("code") &&
      reply["error"]["code"].is_number_integer()) {
    return reply["error"]["code"].get<int32_t>();
  }
  const json* data = reply.contains("plugindata") && reply["plugindata"].is_object() &&
                             reply["plugindata"].contains("data")
                         ? &reply["plugindata"]["data"]
                         : &reply;
  if (data->is_object() && data->contains("error_code") &&
      (*data)["error_code"].is_number_integer()) {
    return (*data)["error_code"].get<int32_t>();
  }
  return std::nullopt;
}

int32_t codeOf(const json& reply) { return codeIn(reply).value_or(RTC_ERROR_SIGNAL_ANSWER); }

// The VideoRoom's error for an id of the wrong type (a number where the room uses strings).
constexpr int32_t kInvalidElement = 430;
// Janus's error for a session it no longer has.
constexpr int32_t kSessionNotFound = 458;

}  // namespace

std::optional<SignalServer> NetRoom::signalServer(const std::string& address, int32_t port,
                                                  bool ssl) {
  SignalServer server;
  std::string host = address;
  if (auto slash = host.find('/'); slash != std::string::npos) {
    std::string prefix = host.substr(slash);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    server.target = prefix + "/janus";
    host = host.substr(0, slash);
  }
  std::string portText = port > 0 ? std::to_string(port) : "";
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    if (portText.empty() && close + 1 < host.size() && host[close + 1] == ':') {
      portText = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    if (portText.empty()) portText = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (portText.empty()) portText = ssl ? "443" : "80";
  if (host.empty() || !isDigits(portText) || portText.size() > 5 || std::stoi(portText) > 65535) {
    return std::nullopt;
  }
  server.host = host;
  server.port = portText;
  return server;
}

class NetRoom::Impl : public std::enable_shared_from_this<NetRoom::Impl> {
 public:
  Impl(std::string appId, std::string token, std::weak_ptr<KorvuRtcRoomDelegate> delegate,
       NetRoomOptions options)
      : appId_(std::move(appId)),
        token_(std::move(token)),
        delegate_(std::move(delegate)),
        options_(std::move(options)),
        keepalive_(ioc_) {
    stringIds_ = options_.stringIds.value_or(false);
    media_ = options_.mediaEngine ? options_.mediaEngine() : nullptr;
    if (!media_) {
      platform::gst::IceSettings ice;
      ice.localAddresses = options_.localAddresses;
      ice.stunServer = options_.stunServer;
      ice.turnServers = options_.turnServers;
      media_ = std::make_unique<GstMediaEngine>(std::move(ice));
    }
  }

  // The engine calls back on its own threads; each report hops to the signalling thread.
  void listenToMedia() {
    std::weak_ptr<Impl> weak = weak_from_this();
    MediaEngine::Listener l;
    l.candidate = [weak](uint64_t peer, unsigned mline, const std::string& candidate) {
      if (auto self = weak.lock()) {
        self->post([i = self.get(), peer, mline, candidate] {
          i->localCandidate(peer, mline, candidate);
        });
      }
    };
    l.state = [weak](uint64_t peer, MediaState st) {
      if (auto self = weak.lock()) {
        self->post([i = self.get(), peer, st] { i->mediaState(peer, st); });
      }
    };
    media_->setListener(std::move(l));
  }

  void startThread() {
    work_.emplace(ioc_.get_executor());
    listenToMedia();
    thread_ = std::thread([self = shared_from_this()] { self->ioc_.run(); });
  }

  // Called by ~NetRoom.
  void shutdown() {
    post([this] {
      if (phase_ != Phase::Idle && phase_ != Phase::Closed) logout();
      work_.reset();
    });
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else if (thread_.joinable()) {
      thread_.join();
    }
    media_->close();
  }

  template <class Fn>
  void post(Fn fn) {
    asio::post(ioc_, [self = shared_from_this(), fn = std::move(fn)]() mutable { fn(); });
  }

  // ---- State shared with other threads ----
  std::mutex usersMutex_;
  std::map<int64_t, RtcRoomUserInfo> users_;
  std::atomic<uint64_t> audioChunks_{0};
  std::unique_ptr<MediaEngine> media_;

  // ---- Signalling thread only ----
  RtcParameterSettings settings_;  // the fields applied so far, per parameter type
  std::string mediaServerIp_;
  std::weak_ptr<KorvuVideoCaptureFactory> captureFactory_;
  std::weak_ptr<KorvuRtcRoomApiAudioSessionDelegate> audioSession_;
  std::weak_ptr<KorvuRtcApiAudioRecordDelegate> audioRecordShared_;  // under usersMutex_
  std::shared_ptr<RTCRemoteVideoView> remoteView_;
  std::string host_;
  int32_t port_ = 0;
  bool ssl_ = false;
  bool statistics_ = false;
  bool localAudio_ = true;
  bool micMuted_ = false;
  bool cameraMuted_ = false;
  bool speakerMuted_ = false;
  RtcEngineStatistics stats_;

  // The server's SDP as the media engine gets it: with a fixed media server address, each of
  // the server's candidates also at that address.
  std::string remoteSdp(const std::string& sdp) const {
    return mediaServerIp_.empty() ? sdp : platform::gst::withCandidatesAt(sdp, mediaServerIp_);
  }

  std::string getName(int64_t id) {
    std::lock_guard lock(usersMutex_);
    auto it = users_.find(id);
    return it == users_.end() ? std::string() : it->second.userName;
  }

  void login(const std::string& room, int64_t userId, const std::string& display);
  void logout();
  void publish();
  void configurePublisher();
  void subscribe(int64_t feed);
  void attachSpare();
  void subscriberAttached(int64_t feed, uint64_t handle);
  void unsubscribe(int64_t feed);
  void remotePlayState(const char* kind, int32_t state, int64_t userId);

  enum class Phase { Idle, Connecting, Joining, Joined, Leaving, Closed };
  struct Pending {
    std::string janus;
    std::function<void(const json&)> done;  // the final answer ("success", "error", "event")
    std::unique_ptr<asio::steady_timer> timer;
    bool afterFailure = false;  // answered also once the signalling has failed
  };
  struct Subscription {
    int64_t feed = 0;
    uint64_t handle = 0;
    std::string display;
    bool receiving = false;
    std::vector<std::pair<std::string, std::string>> mids;  // (mid, "audio"/"video") assigned
  };
  // Trickle state of one media peer (the publisher or a subscription).
  struct PeerSignal {
    bool sdpSent = false;
    std::vector<json> early;  // candidates made before the SDP went out
  };
  // The signalling socket's events, run on the signalling thread (WebSocketOptions::deliver).
  class SocketListener : public platform::WebSocketListener {
   public:
    explicit SocketListener(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}
    void onWebSocketOpened(platform::WebSocket& socket) override {
      if (auto i = current(socket)) i->connected();
    }
    void onWebSocketText(platform::WebSocket& socket, const std::string& text) override {
      if (auto i = current(socket)) i->onText(text);
    }
    void onWebSocketFailed(platform::WebSocket& socket,
                           const platform::WebSocketError& error) override {
      if (auto i = current(socket)) i->onSocketFailed(error);
    }
    void onWebSocketClosed(platform::WebSocket& socket, int64_t, const std::string&,
                           bool) override {
      if (auto i = current(socket)) i->onClosed();
    }

   private:
    std::shared_ptr<Impl> current(platform::WebSocket& socket) const {
      auto i = impl_.lock();
      return i && i->socket_.get() == &socket ? i : nullptr;
    }
    const std::weak_ptr<Impl> impl_;
  };

  std::shared_ptr<KorvuRtcRoomDelegate> delegate() const { return delegate_.lock(); }
  bool reporting() const { return phase_ != Phase::Leaving && phase_ != Phase::Closed; }
  void event(int64_t type, int64_t userId, const std::string& name) {
    if (!reporting()) return;
    KorvuLog::info("room event " + std::to_string(type) + " user " + std::to_string(userId));
    if (auto d = delegate())
      d->onRoomEventUpdate(RtcRoomEvent{type, RtcRoomUserInfo{userId, name}});
  }
  void ownEvent(int64_t type) { event(type, userId_, display_); }
  void state(int32_t type, int32_t value) {
    KorvuLog::info("connect state " + std::to_string(type) + " " + std::to_string(value));
    if (auto d = delegate()) {
      d->onPeerConnectStateUpdateWithType(type, value);
      d->onPeerConnectStateUpdate(value);
    }
  }
  void error(int32_t code) {
    if (!reporting()) return;
    if (auto d = delegate()) d->onErrorInfoUpdate(code);
  }
  void streamInfo(RtcStreamInfo::Change change, int64_t userId, const std::string& name) {
    if (!reporting()) return;
    RtcStreamInfo info;
    info.change = change;
    info.userID = userId;
    info.userName = name;
    info.hasAudio = true;
    info.hasVideo = true;
    if (auto size = media_->remoteVideoSize(static_cast<uint64_t>(userId))) {
      info.videoWidth = size->width;
      info.videoHeight = size->height;
    }
    if (auto d = delegate()) d->onStreamInfoUpdate(info);
  }
  // The signalling failed: report it once and give the session up (destroyed on the server
  // when it still lives there, then the socket closed with a close frame).
  void signalFailed(int32_t code) {
    if (!reporting()) return;
    if (code) error(code);
    phase_ = Phase::Closed;
    state(RTC_CHANNEL_SIGNAL, RTC_SIGNAL_CHANNEL_STATS_FAILED);
    endSession();
  }

  void connected();
  void onSocketFailed(const platform::WebSocketError& error);
  void onText(const std::string& text);
  void onAsync(const json& msg);
  void onPluginEvent(uint64_t sender, const json& data, const json* jsep);
  void onClosed();
  void addPublishers(const json& list);
  void startMedia(Subscription& sub);
  void localCandidate(uint64_t peer, unsigned mline, const std::string& candidate);
  void sendCandidate(uint64_t handle, json candidate);
  void sdpSent(uint64_t peer);
  void mediaState(uint64_t peer, MediaState st);
  void remoteCandidate(uint64_t sender, const json& candidate);
  void detachSubscription(int64_t feed, bool leave);
  void subscriberOfferAnswered(int64_t feed, std::optional<std::string> answer);
  uint64_t handleOf(uint64_t peer) {
    if (peer == MediaEngine::kPublisher) return publisher_;
    auto it = subs_.find(static_cast<int64_t>(peer));
    return it == subs_.end() ? 0 : it->second.handle;
  }
  void sendRaw(json msg);
  // Sends a request and returns its transaction.
  std::string request(json msg, std::function<void(const json&)> done = {}, bool timed = true);
  void message(uint64_t handle, json body, std::optional<json> jsep,
               std::function<void(const json&)> done, bool timed = true);
  void sendKeepalive();
  void joinAsPublisher();
  void joinedRoom(const json& data);
  void stopCapture();
  void startCapture();
  void updateMicrophone();
  void teardown(bool graceful);
  void endSession();
  void closeWhenWritten();
  // Ends every media peer and the microphone.
  void closePeers() {
    for (auto& [feed, sub] : subs_) media_->closeFeed(static_cast<uint64_t>(feed));
    media_->closePublisher();
    media_->stopMicrophone();
    micOn_ = false;
    peerSignals_.clear();
  }
  Subscription* subByHandle(uint64_t handle) {
    for (auto& [feed, sub] : subs_) {
      if (sub.handle == handle) return &sub;
    }
    return nullptr;
  }
  json roomValue() const {
    if (!stringIds_ && isDigits(room_) && room_.size() < 16) return std::stoll(room_);
    return room_;
  }
  json idValue(int64_t id) const { return stringIds_ ? json(std::to_string(id)) : json(id); }
  // A participant id in an event ("leaving", "unpublished"); their "ok" answers ours.
  bool isIdValue(const json& v) const {
    return v.is_number_integer() || v.is_number_unsigned() ||
           (stringIds_ && v.is_string() && v.get<std::string>() != "ok");
  }
  bool publisherAudio() const { return settings_.hasAudio && localAudio_ && !micMuted_; }
  bool publisherVideo() const { return settings_.hasVideo && !cameraMuted_; }

  const std::string appId_;
  const std::string token_;
  const std::weak_ptr<KorvuRtcRoomDelegate> delegate_;
  const NetRoomOptions options_;

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  // The signalling WebSocket (the platform's network backend, not a test's socket factory);
  // open from its opened callback until it fails, closes or is closed.
  std::shared_ptr<platform::WebSocket> socket_;
  std::shared_ptr<SocketListener> socketListener_;
  bool socketOpen_ = false;
  asio::steady_timer keepalive_;
  asio::steady_timer destroyWait_{ioc_};

  Phase phase_ = Phase::Idle;
  std::string room_;
  std::string target_ = "/janus";
  bool stringIds_ = false;
  int64_t userId_ = 0;
  std::string display_;
  uint64_t session_ = 0;
  uint64_t publisher_ = 0;
  // A videoroom handle attached beside the publisher's, so that the first subscription (the
  // digital human's feed, as soon as it is listed) needs no attach of its own.
  uint64_t spareHandle_ = 0;
  bool spareRequested_ = false;
  uint64_t txSeq_ = 0;
  std::map<std::string, Pending> pending_;
  bool wantPublish_ = false;
  bool published_ = false;
  bool sendingMedia_ = false;
  bool micOn_ = false;
  bool micExporting_ = false;
  std::vector<int64_t> wantSubs_;
  std::map<int64_t, Subscription> subs_;
  std::set<int64_t> publishers_;  // other participants that have published in the room
  std::set<int64_t> live_;        // feeds published now ("unpublished" reported once)
  std::map<uint64_t, PeerSignal> peerSignals_;
  std::vector<std::pair<std::string, std::string>> publisherMids_;  // (mid, kind) of our offer
  std::shared_ptr<KorvuVideoCaptureDevice> device_;
};

void NetRoom::Impl::login(const std::string& room, int64_t userId, const std::string& display) {
  if (phase_ != Phase::Idle) {
    KorvuLog::warn("login ignored: the room object has logged in before");
    return;
  }
  room_ = room;
  userId_ = userId;
  display_ = display;
  {
    std::lock_guard lock(usersMutex_);
    users_[userId] = RtcRoomUserInfo{userId, display};
  }
  phase_ = Phase::Connecting;
  state(RTC_CHANNEL_SIGNAL, RTC_SIGNAL_CHANNEL_STATS_ESTABLISHING);
  auto server = signalServer(host_, port_, ssl_);
  if (!server) {
    KorvuLog::error("no signalling server to log in to");
    return signalFailed(RTC_ERROR_SIGNAL_UNREACHABLE);
  }
  const std::string host = server->host;
  const std::string port = server->port;
  target_ = server->target;
  KorvuLog::info(std::string("connecting to ") + (ssl_ ? "wss://" : "ws://") + host + ":" + port +
                 target_ + (mediaServerIp_.empty() ? "" : ", media server " + mediaServerIp_));
  platform::WebSocketOptions options;
  options.subprotocol = kSubprotocol;
  options.caFile = options_.caFile;
  options.handshakeTimeout = std::chrono::seconds(30);
  options.maxMessageSize = 4u << 20;
  // Callbacks run on the signalling thread, which also makes every call on the socket. They
  // do not hold the room: one that arrives after the thread has ended is dropped with it.
  options.deliver = [weak = weak_from_this()](std::function<void()> task) {
    if (auto self = weak.lock()) asio::post(self->ioc_, std::move(task));
  };
  const bool v6 = host.find(':') != std::string::npos;
  const std::string url = std::string(ssl_ ? "wss://" : "ws://") + (v6 ? "[" + host + "]" : host) +
                          ":" + port + target_;
  auto make = platform::Backend::network().webSocket;
  socket_ = make ? make(url, options) : nullptr;
  if (!socket_) {
    KorvuLog::error("no WebSocket backend for the signalling connection");
    return signalFailed(RTC_ERROR_SIGNAL_UNREACHABLE);
  }
  socketListener_ = std::make_shared<SocketListener>(weak_from_this());
  socket_->setListener(socketListener_);
  socket_->open();
}

void NetRoom::Impl::onSocketFailed(const platform::WebSocketError& error) {
  socketOpen_ = false;
  if (phase_ != Phase::Connecting) return onClosed();
  KorvuLog::error("the signalling connection failed: " + error.description);
  switch (error.code) {
    case platform::WebSocketError::kSecureConnectionFailed:
    case platform::WebSocketError::kServerCertificateUntrusted:
      return signalFailed(RTC_ERROR_SIGNAL_TLS);
    case platform::WebSocketError::kBadServerResponse:
      return signalFailed(RTC_ERROR_SIGNAL_UPGRADE);
    default:
      return signalFailed(RTC_ERROR_SIGNAL_UNREACHABLE);
  }
}

void NetRoom::Impl::connected() {
  if (phase_ != Phase::Connecting) return;
  socketOpen_ = true;
  json create{{"janus", "create"}};
  if (!token_.empty()) create["token"] = token_;
  request(create, [this](const json& reply) {
    if (reply.value("janus", "") != "success") return signalFailed(codeOf(reply));
    session_ = static_cast<uint64_t>(idOf(reply["data"].value("id", json())));
    state(RTC_CHANNEL_SIGNAL, RTC_SIGNAL_CHANNEL_STATS_ESTABLISHED);
    sendKeepalive();
    attachSpare();
    request({{"janus", "attach"}, {"plugin", kPlugin}}, [this](const json& reply) {
      if (reply.value("janus", "") != "success") return signalFailed(codeOf(reply));
      publisher_ = static_cast<uint64_t>(idOf(reply["data"].value("id", json())));
      phase_ = Phase::Joining;
      ownEvent(RTC_ROOM_EVENTS_ROOM_CREATED);
      joinAsPublisher();
    });
  });
}

// Rooms keyed by strings take every id as a string. Unless the options say which, numbers go
// first, and a room that refuses them for their type is joined again with strings.
void NetRoom::Impl::joinAsPublisher() {
  message(publisher_,
          {{"request", "join"},
           {"ptype", "publisher"},
           {"room", roomValue()},
           {"id", idValue(userId_)},
           {"display", display_}},
          std::nullopt, [this](const json& reply) {
            const json data =
                reply.value("plugindata", json::object()).value("data", json::object());
            if (data.value("videoroom", "") == "joined") {
              // Our own id as the room echoes it tells how it keys participants.
              if (data.contains("id")) stringIds_ = data["id"].is_string();
              return joinedRoom(data);
            }
            if (codeIn(reply) == kInvalidElement && !options_.stringIds && !stringIds_) {
              KorvuLog::info("the room keeps its ids as strings; joining with string ids");
              stringIds_ = true;
              return joinAsPublisher();
            }
            signalFailed(codeOf(reply));
          });
}

void NetRoom::Impl::joinedRoom(const json& data) {
  phase_ = Phase::Joined;
  // The camera device is made when the room is joined, so that the application can switch it
  // on and off from the first room event on, before anything is published.
  startCapture();
  ownEvent(RTC_ROOM_EVENTS_ROOM_JOINED);
  addPublishers(data.value("publishers", json::array()));
  updateMicrophone();
  if (wantPublish_) publish();
  auto subs = std::move(wantSubs_);
  wantSubs_.clear();
  for (auto feed : subs) subscribe(feed);
}

void NetRoom::Impl::addPublishers(const json& list) {
  if (!list.is_array()) return;
  for (auto& p : list) {
    int64_t id = idOf(p.value("id", json()));
    std::string name = p.value("display", "");
    if (!id || id == userId_ || !live_.insert(id).second) continue;
    publishers_.insert(id);
    {
      std::lock_guard lock(usersMutex_);
      users_[id] = RtcRoomUserInfo{id, name};
    }
    event(RTC_ROOM_EVENTS_USER_JOINED, id, name);
    streamInfo(RtcStreamInfo::Change::Published, id, name);
  }
}

// The socket closed or broke (the server's side, or the network).
void NetRoom::Impl::onClosed() {
  socketOpen_ = false;
  keepalive_.cancel();
  if (phase_ == Phase::Closed) return teardown(false);  // nothing more to wait for
  if (phase_ == Phase::Leaving) {
    phase_ = Phase::Closed;
    state(RTC_CHANNEL_SIGNAL, RTC_SIGNAL_CHANNEL_STATS_CLOSED);
    teardown(false);
    return;
  }
  KorvuLog::error("the signalling connection was lost");
  signalFailed(0);
}

void NetRoom::Impl::sendRaw(json msg) {
  if (socket_) socket_->sendText(msg.dump());
}

std::string NetRoom::Impl::request(json msg, std::function<void(const json&)> done, bool timed) {
  std::string tx = "k" + std::to_string(++txSeq_);
  msg["transaction"] = tx;
  if (session_ && !msg.contains("session_id") && msg["janus"] != "create") {
    msg["session_id"] = session_;
  }
  if (!token_.empty() && !msg.contains("token")) msg["token"] = token_;
  Pending p;
  p.janus = msg["janus"];
  p.done = std::move(done);
  if (timed) {
    p.timer = std::make_unique<asio::steady_timer>(ioc_, options_.transactionTimeout);
    p.timer->async_wait([this, self = shared_from_this(), tx](error_code ec) {
      if (ec) return;
      auto it = pending_.find(tx);
      if (it == pending_.end()) return;
      bool keepalive = it->second.janus == "keepalive";
      pending_.erase(it);
      KorvuLog::error("transaction " + tx + " timed out");
      ownEvent(keepalive ? RTC_ROOM_EVENTS_RECEIVED_TIMEOUT : RTC_ROOM_EVENTS_SENT_TIMEOUT);
    });
  }
  pending_[tx] = std::move(p);
  sendRaw(std::move(msg));
  return tx;
}

void NetRoom::Impl::message(uint64_t handle, json body, std::optional<json> jsep,
                            std::function<void(const json&)> done, bool timed) {
  json msg{{"janus", "message"}, {"handle_id", handle}, {"body", std::move(body)}};
  if (jsep) msg["jsep"] = std::move(*jsep);
  request(std::move(msg), std::move(done), timed);
}

void NetRoom::Impl::sendKeepalive() {
  keepalive_.expires_after(options_.keepaliveInterval);
  keepalive_.async_wait([this, self = shared_from_this()](error_code ec) {
    if (ec || !session_ || !reporting()) return;
    request({{"janus", "keepalive"}});
    sendKeepalive();
  });
}

void NetRoom::Impl::onText(const std::string& text) {
  json msg = json::parse(text, nullptr, false);
  if (!msg.is_object()) {
    KorvuLog::warn("ignored a signalling message that is not a JSON object");
    return;
  }
  const std::string janus = msg.value("janus", "");
  auto it = msg.contains("transaction") && msg["transaction"].is_string()
                ? pending_.find(msg["transaction"].get<std::string>())
                : pending_.end();
  if (it != pending_.end()) {
    if (janus == "ack" && it->second.janus == "message") {
      it->second.timer.reset();  // received; the event follows
      return;
    }
    auto done = std::move(it->second.done);
    const bool afterFailure = it->second.afterFailure;
    pending_.erase(it);
    if (janus == "error" && codeIn(msg) == kSessionNotFound && !afterFailure) {
      session_ = 0;
      return signalFailed(kSessionNotFound);
    }
    if (done && (phase_ != Phase::Closed || afterFailure)) done(msg);
    return;
  }
  if (janus == "error" && codeIn(msg) == kSessionNotFound) {
    session_ = 0;
    return signalFailed(kSessionNotFound);
  }
  onAsync(msg);
}

void NetRoom::Impl::onAsync(const json& msg) {
  const std::string janus = msg.value("janus", "");
  const uint64_t sender = static_cast<uint64_t>(idOf(msg.value("sender", json())));
  Subscription* sub = sender ? subByHandle(sender) : nullptr;
  if (!reporting()) return;
  if (janus == "event") {
    const json data = msg.value("plugindata", json::object()).value("data", json::object());
    const json* jsep = msg.contains("jsep") ? &msg["jsep"] : nullptr;
    onPluginEvent(sender, data, jsep);
  } else if (janus == "webrtcup") {
    state(RTC_CHANNEL_MEDIA, RTC_MEDIA_CHANNEL_STATS_CONNECTED);
  } else if (janus == "media") {
    bool receiving = msg.value("receiving", false);
    if (sender == publisher_ && sender) {
      if (!receiving) {
        ownEvent(RTC_ROOM_EVENTS_PUBLISHE_STREAMING_ERROR);
      } else if (!sendingMedia_) {
        sendingMedia_ = true;
        ownEvent(RTC_ROOM_EVENTS_SENDING_MEDIA_OK);
      }
    } else if (sub && receiving && !sub->receiving) {
      sub->receiving = true;
      event(RTC_ROOM_EVENTS_RECEIVING_MEDIA_OK, sub->feed, sub->display);
      startMedia(*sub);
    }
  } else if (janus == "slowlink") {
    ++stats_.slowLinkReports;
    ownEvent(RTC_ROOM_EVENTS_SLOW_LINK);
    if (auto d = delegate()) d->onEngineStatisticsInfo(stats_);
  } else if (janus == "trickle") {
    remoteCandidate(sender, msg.value("candidate", json::object()));
  } else if (janus == "hangup") {
    std::string reason = msg.value("reason", "");
    // Janus hangs up for these when a peer closes on purpose; anything else ("ICE failed",
    // "DTLS alert", "Gathering error", ...) means the media failed.
    bool normal =
        reason.empty() || reason == "Close PC" || reason == "Janus API" || reason == "Detach";
    if (!normal) {
      state(RTC_CHANNEL_MEDIA, RTC_MEDIA_CHANNEL_STATS_FAILED);
    } else {
      state(RTC_CHANNEL_MEDIA, RTC_MEDIA_CHANNEL_STATS_DISCONNECTED);
      if (sub) {
        event(RTC_ROOM_EVENTS_RECEIVED_HANGUP, sub->feed, sub->display);
      } else {
        ownEvent(RTC_ROOM_EVENTS_RECEIVED_HANGUP);
      }
    }
  } else if (janus == "timeout") {
    // The server has dropped the session: the signalling is lost, whatever comes next.
    KorvuLog::error("the signalling session timed out on the server");
    session_ = 0;
    signalFailed(0);
  } else if (janus == "error") {
    error(codeOf(msg));
  }
}

void NetRoom::Impl::onPluginEvent(uint64_t sender, const json& data, const json* jsep) {
  if (data.contains("publishers")) addPublishers(data["publishers"]);
  if (data.contains("joining") && data["joining"].is_object()) {
    int64_t id = idOf(data["joining"].value("id", json()));
    std::string name = data["joining"].value("display", "");
    {
      std::lock_guard lock(usersMutex_);
      users_[id] = RtcRoomUserInfo{id, name};
    }
    event(RTC_ROOM_EVENTS_USEREVENTS_USER_JOINED, id, name);
  }
  if (data.contains("unpublished") && isIdValue(data["unpublished"])) {
    int64_t id = idOf(data["unpublished"]);
    if (live_.erase(id)) {
      streamInfo(RtcStreamInfo::Change::Unpublished, id, getName(id));
      detachSubscription(id, true);
    }
  }
  if (data.contains("leaving") && isIdValue(data["leaving"])) {
    int64_t id = idOf(data["leaving"]);
    std::string name = getName(id);
    live_.erase(id);
    detachSubscription(id, false);
    bool publisher = publishers_.erase(id) > 0;
    event(publisher ? RTC_ROOM_EVENTS_USER_LEAVING : RTC_ROOM_EVENTS_USEREVENTS_USER_LEAVING, id,
          name);
    std::lock_guard lock(usersMutex_);
    users_.erase(id);
  }
  if (data.value("videoroom", "") == "updated" && jsep) {
    // The server renegotiates a subscription (a new size, new streams): answer and start again.
    if (Subscription* sub = subByHandle(sender)) {
      int64_t feed = sub->feed;
      if (data.contains("streams")) {
        sub->mids.clear();
        for (auto& st : data["streams"]) {
          if (st.is_object() && st.contains("mid"))
            sub->mids.emplace_back(st.value("mid", ""), st.value("type", ""));
        }
      }
      peerSignals_[static_cast<uint64_t>(feed)] = PeerSignal{};
      std::weak_ptr<Impl> weak = weak_from_this();
      media_->answerSubscriberOffer(
          static_cast<uint64_t>(feed), remoteSdp(jsep->value("sdp", "")),
          [weak, feed](std::optional<std::string> answer) {
            if (auto self = weak.lock()) {
              self->post([i = self.get(), feed, answer = std::move(answer)]() mutable {
                i->subscriberOfferAnswered(feed, std::move(answer));
              });
            }
          });
    }
  }
  if (data.contains("error_code") && !jsep) error(codeOf(data));
}

void NetRoom::Impl::startMedia(Subscription& sub) {
  auto size = media_->remoteVideoSize(static_cast<uint64_t>(sub.feed));
  if (size && remoteView_) remoteView_->reportVideoSize(size->width, size->height);
}

void NetRoom::Impl::publish() {
  if (phase_ == Phase::Connecting || phase_ == Phase::Joining || phase_ == Phase::Idle) {
    wantPublish_ = true;
    return;
  }
  if (phase_ != Phase::Joined || published_) return;
  published_ = true;
  wantPublish_ = false;
  // Every track the settings allow is offered; what is sent is then switched with configure,
  // so muting and unmuting need no renegotiation.
  const bool audio = settings_.hasAudio;
  const bool video = settings_.hasVideo;
  media_->setPublisherSending(publisherAudio(), publisherVideo());
  peerSignals_[MediaEngine::kPublisher] = PeerSignal{};
  state(RTC_CHANNEL_MEDIA, RTC_MEDIA_CHANNEL_STATS_CONNECTING);
  std::weak_ptr<Impl> weak = weak_from_this();
  media_->createPublisherOffer(audio, video, [weak](std::optional<std::string> offer) {
    auto self = weak.lock();
    if (!self) return;
    self->post([i = self.get(), offer = std::move(offer)] {
      if (i->phase_ != Phase::Joined || !i->published_) return;
      if (!offer) {
        KorvuLog::error("the publisher offer could not be made");
        i->published_ = false;
        i->state(RTC_CHANNEL_MEDIA, RTC_MEDIA_CHANNEL_STATS_FAILED);
        return;
      }
      i->publisherMids_.clear();
      for (auto& line : platform::gst::sdpMediaLines(*offer)) {
        i->publisherMids_.emplace_back(line.mid, line.kind);
      }
      i->message(i->publisher_, {{"request", "publish"}}, json{{"type", "offer"}, {"sdp", *offer}},
                 [i](const json& reply) {
                   const json data =
                       reply.value("plugindata", json::object()).value("data", json::object());
                   if (data.value("configured", "") != "ok") {
                     i->published_ = false;
                     i->media_->closePublisher();
                     i->error(codeOf(reply));
                     i->ownEvent(RTC_ROOM_EVENTS_PUBLISHE_STREAMING_ERROR);
                     return;
                   }
                   if (reply.contains("jsep")) {
                     i->media_->setPublisherAnswer(i->remoteSdp(reply["jsep"].value("sdp", "")),
                                                   {});
                   }
                   if (!i->publisherAudio() || !i->publisherVideo()) i->configurePublisher();
                 });
      i->sdpSent(MediaEngine::kPublisher);
    });
  });
  startCapture();
  updateMicrophone();
}

void NetRoom::Impl::configurePublisher() {
  media_->setPublisherSending(publisherAudio(), publisherVideo());
  if (phase_ != Phase::Joined || !published_ || publisherMids_.empty()) return;
  json streams = json::array();
  for (auto& [mid, kind] : publisherMids_) {
    if (kind == "audio") streams.push_back({{"mid", mid}, {"send", publisherAudio()}});
    if (kind == "video") streams.push_back({{"mid", mid}, {"send", publisherVideo()}});
  }
  message(publisher_, {{"request", "configure"}, {"streams", streams}}, std::nullopt,
          [this](const json& reply) {
            const json data =
                reply.value("plugindata", json::object()).value("data", json::object());
            if (auto code = codeIn(reply)) error(*code);
          });
}

void NetRoom::Impl::localCandidate(uint64_t peer, unsigned mline, const std::string& candidate) {
  if (!reporting()) return;
  json c = candidate.empty() ? json{{"completed", true}}
                             : json{{"sdpMLineIndex", mline}, {"candidate", candidate}};
  auto it = peerSignals_.find(peer);
  if (it == peerSignals_.end()) return;  // a peer that has gone
  if (!it->second.sdpSent) {
    it->second.early.push_back(std::move(c));
    return;
  }
  if (uint64_t handle = handleOf(peer)) sendCandidate(handle, std::move(c));
}

void NetRoom::Impl::sendCandidate(uint64_t handle, json candidate) {
  request({{"janus", "trickle"}, {"handle_id", handle}, {"candidate", std::move(candidate)}}, {},
          false);
}

void NetRoom::Impl::sdpSent(uint64_t peer) {
  auto& ps = peerSignals_[peer];
  ps.sdpSent = true;
  uint64_t handle = handleOf(peer);
  auto early = std::move(ps.early);
  ps.early.clear();
  if (!handle) return;
  for (auto& c : early) sendCandidate(handle, std::move(c));
}

void NetRoom::Impl::mediaState(uint64_t peer, MediaState st) {
  if (!reporting() || !peerSignals_.count(peer)) return;
  switch (st) {
    case MediaState::Connected:
      KorvuLog::info("media of " + std::to_string(peer) + " connected");
      break;
    case MediaState::Failed:
      state(RTC_CHANNEL_MEDIA, RTC_MEDIA_CHANNEL_STATS_FAILED);
      break;
    case MediaState::Disconnected:
      state(RTC_CHANNEL_MEDIA, RTC_MEDIA_CHANNEL_STATS_DISCONNECTED);
      break;
    case MediaState::Connecting:
      break;
  }
}

void NetRoom::Impl::remoteCandidate(uint64_t sender, const json& candidate) {
  uint64_t peer;
  if (sender && sender == publisher_) {
    peer = MediaEngine::kPublisher;
  } else if (Subscription* sub = subByHandle(sender)) {
    peer = static_cast<uint64_t>(sub->feed);
  } else {
    return;
  }
  if (candidate.value("completed", false)) {
    media_->addRemoteCandidate(peer, 0, "");
  } else if (candidate.contains("candidate") && candidate["candidate"].is_string()) {
    const unsigned mline = candidate.value("sdpMLineIndex", 0u);
    const std::string text = candidate["candidate"].get<std::string>();
    media_->addRemoteCandidate(peer, mline, text);
    if (auto fixed = platform::gst::candidateAt(text, mediaServerIp_)) {
      media_->addRemoteCandidate(peer, mline, *fixed);
    }
  }
}

void NetRoom::Impl::startCapture() {
  if (device_ || !settings_.isEnableExternalCapturer || !settings_.hasVideo) return;
  auto factory = captureFactory_.lock();
  if (!factory) return;
  device_ = factory->korvu_create("external-capturer fps " + std::to_string(settings_.videoFps));
  if (device_) device_->korvu_allocateAndStart(media_->frameSink());
}

void NetRoom::Impl::stopCapture() {
  if (!device_) return;
  auto device = std::move(device_);
  device->korvu_stopAndDeAllocate();
  if (auto factory = captureFactory_.lock()) factory->korvu_destroy(device);
}

void NetRoom::Impl::updateMicrophone() {
  const bool exporting = settings_.isExportAudioRecord;
  const bool publishing = published_ && settings_.hasAudio;
  // A muted microphone is closed: the publisher's audio is off at the server, the kit drops
  // exported audio while muted, and an open unit would wake its thread for nothing.
  bool on = phase_ == Phase::Joined && localAudio_ && !micMuted_ && (exporting || publishing);
  if (!on) {
    if (micOn_) media_->stopMicrophone();
    micOn_ = false;
    return;
  }
  if (micOn_ && micExporting_ == exporting) return;
  micOn_ = true;
  micExporting_ = exporting;
  if (!exporting) {
    media_->startMicrophone(settings_.audioSampleRate, {});
    return;
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  media_->startMicrophone(settings_.audioSampleRate,
                          [weak](std::span<const uint8_t> pcm, int32_t rate) {
                            auto self = weak.lock();
                            if (!self) return;
                            std::shared_ptr<KorvuRtcApiAudioRecordDelegate> d;
                            {
                              std::lock_guard lock(self->usersMutex_);
                              d = self->audioRecordShared_.lock();
                            }
                            ++self->audioChunks_;
                            if (d) d->onAudioRecord(pcm, rate, 1, 16, KORVU_AUDIO_RECORD_PCM);
                          });
}

void NetRoom::Impl::subscribe(int64_t feed) {
  if (phase_ == Phase::Connecting || phase_ == Phase::Joining || phase_ == Phase::Idle) {
    wantSubs_.push_back(feed);
    return;
  }
  if (phase_ != Phase::Joined) return;
  if (subs_.count(feed)) {
    event(RTC_ROOM_EVENTS_SUBSRIBE_DUPLICATE_FAIL, feed, getName(feed));
    return;
  }
  subs_[feed] = Subscription{feed, 0, getName(feed), false, {}};
  if (uint64_t spare = std::exchange(spareHandle_, 0)) return subscriberAttached(feed, spare);
  request({{"janus", "attach"}, {"plugin", kPlugin}}, [this, feed](const json& reply) {
    auto it = subs_.find(feed);
    if (it == subs_.end()) return;  // stopped meanwhile
    if (reply.value("janus", "") != "success") {
      subs_.erase(it);
      error(codeOf(reply));
      event(RTC_ROOM_EVENTS_SUBSRIBE_FAIL, feed, getName(feed));
      return;
    }
    subscriberAttached(feed, static_cast<uint64_t>(idOf(reply["data"].value("id", json()))));
  });
}

void NetRoom::Impl::attachSpare() {
  if (spareRequested_) return;
  spareRequested_ = true;
  request({{"janus", "attach"}, {"plugin", kPlugin}}, [this](const json& reply) {
    if (reply.value("janus", "") != "success") {
      KorvuLog::warn("no spare handle: subscriptions attach their own");
      return;
    }
    const auto handle = static_cast<uint64_t>(idOf(reply["data"].value("id", json())));
    if (reporting() && handle) spareHandle_ = handle;
  });
}

void NetRoom::Impl::subscriberAttached(int64_t feed, uint64_t handle) {
  auto it = subs_.find(feed);
  if (it == subs_.end()) return;
  it->second.handle = handle;
  if (remoteView_) remoteView_->resetVideoSize();
  message(it->second.handle,
          {{"request", "join"},
           {"ptype", "subscriber"},
           {"room", roomValue()},
           {"streams", json::array({json{{"feed", idValue(feed)}}})}},
          std::nullopt, [this, feed](const json& reply) {
            auto it = subs_.find(feed);
            if (it == subs_.end()) return;
            const json data =
                reply.value("plugindata", json::object()).value("data", json::object());
            if (data.value("videoroom", "") != "attached" || !reply.contains("jsep")) {
              int code = codeOf(reply);
              uint64_t handle = it->second.handle;
              subs_.erase(it);
              request({{"janus", "detach"}, {"handle_id", handle}}, {}, false);
              if (code == 425 || code == 436) {
                event(RTC_ROOM_EVENTS_SUBSRIBE_DUPLICATE_FAIL, feed, getName(feed));
              } else {
                error(code);
                event(RTC_ROOM_EVENTS_SUBSRIBE_FAIL, feed, getName(feed));
              }
              return;
            }
            if (data.contains("display")) it->second.display = data.value("display", "");
            it->second.mids.clear();
            for (auto& st : data.value("streams", json::array())) {
              if (st.is_object() && st.contains("mid"))
                it->second.mids.emplace_back(st.value("mid", ""), st.value("type", ""));
            }
            if (it->second.mids.empty()) {
              // A room that lists no streams: the mids of its offer.
              for (auto& line : platform::gst::sdpMediaLines(reply["jsep"].value("sdp", ""))) {
                if (!line.mid.empty()) it->second.mids.emplace_back(line.mid, line.kind);
              }
            }
            peerSignals_[static_cast<uint64_t>(feed)] = PeerSignal{};
            state(RTC_CHANNEL_MEDIA, RTC_MEDIA_CHANNEL_STATS_CONNECTING);
            streamInfo(RtcStreamInfo::Change::Subscribed, feed, it->second.display);
            std::weak_ptr<Impl> weak = weak_from_this();
            media_->answerSubscriberOffer(
                static_cast<uint64_t>(feed), remoteSdp(reply["jsep"].value("sdp", "")),
                [weak, feed](std::optional<std::string> answer) {
                  if (auto self = weak.lock()) {
                    self->post([i = self.get(), feed, answer = std::move(answer)]() mutable {
                      i->subscriberOfferAnswered(feed, std::move(answer));
                    });
                  }
                });
          });
}

// Our answer to a subscription's offer is ready: "start" it. A start the room refuses is an
// error and the subscription is given up, so that a later subscribe starts afresh.
void NetRoom::Impl::subscriberOfferAnswered(int64_t feed, std::optional<std::string> answer) {
  auto it = subs_.find(feed);
  if (it == subs_.end() || !reporting()) return;
  if (!answer) {
    KorvuLog::error("no answer to the offer of feed " + std::to_string(feed));
    state(RTC_CHANNEL_MEDIA, RTC_MEDIA_CHANNEL_STATS_FAILED);
    event(RTC_ROOM_EVENTS_SUBSRIBE_FAIL, feed, getName(feed));
    detachSubscription(feed, true);
    return;
  }
  message(it->second.handle, {{"request", "start"}, {"room", roomValue()}},
          json{{"type", "answer"}, {"sdp", *answer}}, [this, feed](const json& reply) {
            auto it = subs_.find(feed);
            if (it == subs_.end()) return;
            const json data =
                reply.value("plugindata", json::object()).value("data", json::object());
            const bool failed = reply.value("janus", "") == "error" ||
                                data.contains("error_code") || data.value("started", "") != "ok";
            if (failed) {
              int32_t code = codeOf(reply);
              KorvuLog::error("the start of feed " + std::to_string(feed) +
                              " failed: " + std::to_string(code));
              error(code);
              event(RTC_ROOM_EVENTS_SUBSRIBE_FAIL, feed, getName(feed));
              detachSubscription(feed, true);
              return;
            }
            if (it->second.receiving) startMedia(it->second);
          });
  sdpSent(static_cast<uint64_t>(feed));
}

// Drops the subscription of `feed` (no-op when there is none): the engine's peer, and the
// server's handle (leave first when `leave`).
void NetRoom::Impl::detachSubscription(int64_t feed, bool leave) {
  auto it = subs_.find(feed);
  if (it == subs_.end()) return;
  uint64_t handle = it->second.handle;
  subs_.erase(it);
  peerSignals_.erase(static_cast<uint64_t>(feed));
  media_->closeFeed(static_cast<uint64_t>(feed));
  if (handle && session_) {
    if (leave) message(handle, {{"request", "leave"}}, std::nullopt, {}, false);
    request({{"janus", "detach"}, {"handle_id", handle}}, {}, false);
  }
}

void NetRoom::Impl::unsubscribe(int64_t feed) {
  wantSubs_.erase(std::remove(wantSubs_.begin(), wantSubs_.end(), feed), wantSubs_.end());
  auto it = subs_.find(feed);
  if (it == subs_.end()) return;
  std::string name = it->second.display;
  detachSubscription(feed, true);
  streamInfo(RtcStreamInfo::Change::Unsubscribed, feed, name);
}

void NetRoom::Impl::remotePlayState(const char* kind, int32_t state, int64_t userId) {
  if (phase_ != Phase::Joined) return;
  Subscription* sub = nullptr;
  auto it = subs_.find(userId);
  if (it != subs_.end()) {
    sub = &it->second;
  } else if (userId == 0 && subs_.size() == 1) {
    sub = &subs_.begin()->second;
  }
  if (!sub || !sub->handle) {
    KorvuLog::warn(std::string("remote ") + kind + " play state: no subscription of user " +
                   std::to_string(userId));
    return;
  }
  int64_t feed = sub->feed;
  json streams = json::array();
  for (auto& [mid, type] : sub->mids) {
    if (type == kind) streams.push_back({{"mid", mid}, {"send", state == RTC_PLAY_STATE_PLAYING}});
  }
  message(sub->handle, {{"request", "configure"}, {"streams", streams}}, std::nullopt,
          [this, feed](const json& reply) {
            const json data =
                reply.value("plugindata", json::object()).value("data", json::object());
            bool ok = data.value("configured", "") == "ok";
            event(ok ? RTC_ROOM_EVENTS_REMOTE_MEDIA_OPERATE_SUCESS
                     : RTC_ROOM_EVENTS_REMOTE_MEDIA_OPERATE_FAIL,
                  feed, getName(feed));
          });
}

void NetRoom::Impl::logout() {
  if (phase_ == Phase::Idle) {
    phase_ = Phase::Closed;
    return;
  }
  if (phase_ == Phase::Leaving || phase_ == Phase::Closed) return;
  bool joined = phase_ == Phase::Joined;
  phase_ = Phase::Leaving;
  keepalive_.cancel();
  stopCapture();
  if (session_) {
    for (auto& [feed, sub] : subs_) {
      if (!sub.handle) continue;
      message(sub.handle, {{"request", "leave"}}, std::nullopt, {}, false);
      request({{"janus", "detach"}, {"handle_id", sub.handle}}, {}, false);
    }
    if (publisher_) {
      if (joined) message(publisher_, {{"request", "leave"}}, std::nullopt, {}, false);
      request({{"janus", "detach"}, {"handle_id", publisher_}}, {}, false);
    }
    if (uint64_t spare = std::exchange(spareHandle_, 0)) {
      request({{"janus", "detach"}, {"handle_id", spare}}, {}, false);
    }
  }
  closePeers();
  subs_.clear();
  if (!socket_) phase_ = Phase::Closed;
  endSession();
}

// The session is destroyed on the server, so that it frees the feed at once rather than when it
// notices the closed socket; the socket is closed (close frame) on the answer, or after a second
// without one.
void NetRoom::Impl::endSession() {
  keepalive_.cancel();
  for (auto& [tx, p] : pending_) p.timer.reset();
  pending_.clear();
  stopCapture();
  closePeers();
  if (!socketOpen_) return teardown(false);
  if (!session_) return closeWhenWritten();
  std::string tx = request(
      {{"janus", "destroy"}}, [this](const json&) { closeWhenWritten(); }, false);
  pending_[tx].afterFailure = true;
  session_ = 0;
  destroyWait_.expires_after(std::chrono::seconds(1));
  destroyWait_.async_wait([this, self = shared_from_this()](error_code ec) {
    if (ec) return;
    KorvuLog::warn("the server did not confirm the session's end in time");
    closeWhenWritten();
  });
}

void NetRoom::Impl::closeWhenWritten() {
  destroyWait_.cancel();
  teardown(true);
}

// graceful: a close frame after the queued writes; otherwise the socket is dropped (while it
// still connects, the attempt is abandoned).
void NetRoom::Impl::teardown(bool graceful) {
  keepalive_.cancel();
  destroyWait_.cancel();
  for (auto& [tx, p] : pending_) p.timer.reset();
  pending_.clear();
  stopCapture();
  closePeers();
  if (!socket_) return;
  const bool wasOpen = socketOpen_;
  socketOpen_ = false;
  // The socket sends what is queued, then the close frame, and waits for the server's answer
  // by itself; no callback follows.
  auto socket = std::move(socket_);
  socket->clearListener();
  socket->close(1000);
  socket.reset();
  socketListener_.reset();
  if (graceful && wasOpen && phase_ == Phase::Leaving) {
    phase_ = Phase::Closed;
    state(RTC_CHANNEL_SIGNAL, RTC_SIGNAL_CHANNEL_STATS_CLOSED);
  }
}

// ---- NetRoom: every operation is queued to the signalling thread ----

NetRoom::NetRoom(const std::string& appId, const std::string& tokenStr,
                 std::weak_ptr<KorvuRtcRoomDelegate> delegate, NetRoomOptions options)
    : impl_(std::make_shared<Impl>(appId, tokenStr, std::move(delegate), std::move(options))) {
  impl_->startThread();
}

NetRoom::~NetRoom() { impl_->shutdown(); }

uint64_t NetRoom::capturedFrames() const { return impl_->media_->capturedFrames(); }
uint64_t NetRoom::exportedAudioChunks() const { return impl_->audioChunks_.load(); }

void NetRoom::setMediaServerIp(const std::string& ip) {
  // An address literal (IPv6 with or without brackets); the server's candidates are also tried
  // there. Anything else is not an address ICE can use.
  std::string address = ip;
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  boost::system::error_code ec;
  if (!address.empty()) asio::ip::make_address(address, ec);
  if (ec) {
    KorvuLog::warn("media server address " + ip + " is not an IP address; not used");
    address.clear();
  }
  impl_->post([i = impl_.get(), address] { i->mediaServerIp_ = address; });
}

void NetRoom::setParamSettings(const std::shared_ptr<RtcParameterSettings>& settings,
                               int32_t paramType) {
  if (!settings) return;
  const RtcParameterSettings s = *settings;  // copied on the caller's thread
  impl_->post([i = impl_.get(), s, paramType] {
    RtcParameterSettings& t = i->settings_;
    switch (paramType) {
      case RTC_PARAM_MEDIA:
        t.hasAudio = s.hasAudio;
        t.hasVideo = s.hasVideo;
        break;
      case RTC_PARAM_VIDEO_FPS:
        t.videoFps = s.videoFps;
        break;
      case RTC_PARAM_AUTO_PUBLISH:
        t.isAutoPublish = s.isAutoPublish;
        break;
      case RTC_PARAM_AUTO_SUBSCRIBE:
        t.isAutoSubscribe = s.isAutoSubscribe;
        break;
      case RTC_PARAM_EXTERNAL_CAPTURER:
        t.isEnableExternalCapturer = s.isEnableExternalCapturer;
        break;
      case RTC_PARAM_THREAD_OPTIMIZE:
        t.enableThreadOptimize = s.enableThreadOptimize;
        break;
      case RTC_PARAM_AUDIO_MIX:
        t.disableAudioMixWithOthers = s.disableAudioMixWithOthers;
        break;
      case RTC_PARAM_AUDIO_SAMPLE_RATE:
        t.audioSampleRate = s.audioSampleRate;
        break;
      case RTC_PARAM_EXPORT_AUDIO_RECORD:
        t.isExportAudioRecord = s.isExportAudioRecord;
        i->updateMicrophone();
        break;
      case RTC_PARAM_MULTI_STREAM:
        t.enableMultiStream = s.enableMultiStream;
        break;
      default:
        KorvuLog::warn("unknown parameter type " + std::to_string(paramType));
        break;
    }
  });
}

void NetRoom::setVideoCaptureFactory(std::weak_ptr<KorvuVideoCaptureFactory> factory) {
  impl_->post([i = impl_.get(), factory] { i->captureFactory_ = factory; });
}

void NetRoom::enableAgc(bool enable) {
  KorvuLog::debug(std::string("agc ") + (enable ? "on" : "off"));
}

void NetRoom::setAudioSessionDelegate(std::weak_ptr<KorvuRtcRoomApiAudioSessionDelegate> d) {
  impl_->post([i = impl_.get(), d] { i->audioSession_ = d; });
}

void NetRoom::setAudioRecordDelegate(std::weak_ptr<KorvuRtcApiAudioRecordDelegate> d) {
  std::lock_guard lock(impl_->usersMutex_);
  impl_->audioRecordShared_ = std::move(d);
}

void NetRoom::presetLoudSpeaker(bool loud) {
  KorvuLog::debug(std::string("loudspeaker preset ") + (loud ? "on" : "off"));
  impl_->post([i = impl_.get(), loud] { i->media_->setLoudSpeaker(loud); });
}

void NetRoom::setEngineStateStatistics(bool enable) {
  impl_->post([i = impl_.get(), enable] { i->statistics_ = enable; });
}

void NetRoom::setAudioSessionMode(const std::string& mode) {
  KorvuLog::debug("audio session mode " + mode);
}

void NetRoom::setRemoteDisplay(std::shared_ptr<RTCRemoteVideoView> remoteView) {
  impl_->post([i = impl_.get(), remoteView] {
    i->remoteView_ = remoteView;
    i->media_->setRemoteView(remoteView);
  });
}

void NetRoom::setSignalServerWithUrl(const std::string& host, int32_t port) {
  impl_->post([i = impl_.get(), host, port] {
    i->host_ = host;
    i->port_ = port;
  });
}

void NetRoom::setSignalServerUrlWithSSL(const std::string& host, int32_t port, bool enableSSL) {
  impl_->post([i = impl_.get(), host, port, enableSSL] {
    i->host_ = host;
    i->port_ = port;
    i->ssl_ = enableSSL;
  });
}

void NetRoom::loginRtcRoomWithRoomName(const std::string& roomName, int64_t userID,
                                       const std::string& displayName) {
  impl_->post([i = impl_.get(), roomName, userID, displayName] {
    i->login(roomName, userID, displayName);
  });
}

void NetRoom::logoutRtcRoom() {
  impl_->post([i = impl_.get()] { i->logout(); });
}

RtcRoomUserInfo NetRoom::getUserAttribute(int64_t userID) {
  std::lock_guard lock(impl_->usersMutex_);
  auto it = impl_->users_.find(userID);
  return it == impl_->users_.end() ? RtcRoomUserInfo{userID, {}} : it->second;
}

void NetRoom::publishStreaming() {
  impl_->post([i = impl_.get()] { i->publish(); });
}

void NetRoom::enableLocalAudio(bool enable) {
  impl_->post([i = impl_.get(), enable] {
    i->localAudio_ = enable;
    i->configurePublisher();
    i->updateMicrophone();
  });
}

void NetRoom::muteCamera() {
  impl_->post([i = impl_.get()] {
    i->cameraMuted_ = true;
    i->configurePublisher();
  });
}

void NetRoom::muteMicphone(bool mute) {
  impl_->post([i = impl_.get(), mute] {
    i->micMuted_ = mute;
    i->configurePublisher();
    i->updateMicrophone();
  });
}

void NetRoom::muteSpeaker(bool mute) {
  impl_->post([i = impl_.get(), mute] {
    i->speakerMuted_ = mute;
    i->media_->setSpeakerMuted(mute);
  });
}

void NetRoom::switchAudioCategaryWithSpeaker(bool speaker) {
  KorvuLog::debug(std::string("audio route ") + (speaker ? "speaker" : "receiver"));
  impl_->post([i = impl_.get(), speaker] { i->media_->setLoudSpeaker(speaker); });
}

void NetRoom::setSoundMode(int32_t mode) { KorvuLog::debug("sound mode " + std::to_string(mode)); }

void NetRoom::setRemoteAudioPlayState(int32_t state, int64_t userId) {
  impl_->post([i = impl_.get(), state, userId] { i->remotePlayState("audio", state, userId); });
}

void NetRoom::setRemoteVideoPlayState(int32_t state, int64_t userId) {
  impl_->post([i = impl_.get(), state, userId] { i->remotePlayState("video", state, userId); });
}

void NetRoom::subsribeStreaming(const std::optional<UserIdList>& userIds) {
  if (!userIds) return;
  impl_->post([i = impl_.get(), ids = *userIds] {
    for (auto id : ids) i->subscribe(id);
  });
}

void NetRoom::stopSubscribeStreaming(const std::optional<UserIdList>& userIds) {
  if (!userIds) return;
  impl_->post([i = impl_.get(), ids = *userIds] {
    for (auto id : ids) i->unsubscribe(id);
  });
}

void NetRoom::resetAudioDeviceConfigure() { KorvuLog::debug("audio device configuration reset"); }

}  // namespace korvu::net
