#if defined(__SANITIZE_THREAD__)
// Asio uses std::atomic_thread_fence, which ThreadSanitizer does not model; GCC warns about
// every use in the headers.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "platform/net/BeastWebSocket.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <deque>
#include <optional>
#include <thread>

#include "platform/RunLoop.h"
#include "platform/net/MainIo.h"

namespace platform::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// A plain socket bound to the io_context's own executor: no timer bookkeeping per operation
// (the socket keeps its own deadline) and no type-erased executor on the way.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

// Time allowed for the closing handshake of a socket its owner closed or dropped; after it the
// TCP connection is cut.
constexpr auto kCloseTimeout = std::chrono::seconds(10);
// Read buffer capacity kept between messages; anything larger is released after the message.
constexpr size_t kKeptReadCapacity = 64 * 1024;

// The I/O thread of sockets that the main loop does not serve (a main thread that waits on a UI
// toolkit's events). Started on first use and kept for the life of the process (never destroyed,
// so no socket can outlive it). It sleeps in the context until there is work.
class IoThread {
 public:
  static asio::io_context& context() {
    static IoThread* instance = new IoThread();
    return instance->ioc_;
  }

 private:
  IoThread() : guard_(asio::make_work_guard(ioc_)), thread_([this] { loop(); }) {}

  void loop() {
    pthread_setname_np(pthread_self(), "dh-websocket");
    ioc_.run();
  }

  // Order matters: members are built as declared, and the thread runs the context at once. guard_
  // must come before it, or run() could return for lack of work.
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The sockets' I/O is never torn down at exit (the I/O thread is never joined, the main
// context never destroyed), so OpenSSL must not tear its state down under it. This takes effect
// when the sockets are the process's first OpenSSL users.
void initOpenSsl() {
  static const int done = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  (void)done;
}

// valid is set last, so a result without it may be half filled and is not to be used.
struct ParsedUrl {
  bool valid = false;
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string target;      // path and query, as sent in the upgrade request
  std::string hostHeader;  // host[:port] for the Host header
};

ParsedUrl parseUrl(const std::string& url) {
  ParsedUrl out;
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return out;
  std::string scheme = url.substr(0, schemeEnd);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return out;
  }
  std::string rest = url.substr(schemeEnd + 3);
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  auto authorityEnd = rest.find_first_of("/?");
  std::string authority = rest.substr(0, authorityEnd);
  out.target = authorityEnd == std::string::npos ? "/" : rest.substr(authorityEnd);
  if (out.target.front() == '?') out.target.insert(0, "/");
  if (authority.find('@') != std::string::npos) return out;  // no credentials in the URL

  std::string hostPart = authority;
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    // The brackets come off for the lookup and the certificate check and go back on for the Host
    // header, where the address's colons would run into the port.
    auto close = authority.find(']');
    if (close == std::string::npos) return out;
    out.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return out;
      port = after.substr(1);
    }
    hostPart = "[" + out.host + "]";
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string::npos) {
      out.host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    } else {
      out.host = authority;
    }
    hostPart = out.host;
  }
  if (out.host.empty()) return out;
  if (!port.empty()) {
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return out;
    int number = std::stoi(port);
    if (number < 1 || number > 65535) return out;
  }
  std::string defaultPort = out.tls ? "443" : "80";
  out.port = port.empty() ? defaultPort : port;
  out.hostHeader = out.port == defaultPort ? hostPart : hostPart + ":" + out.port;
  out.valid = true;
  return out;
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

struct Outgoing {
  enum class Kind { Text, Binary, Close } kind;
  std::string text;
  std::vector<uint8_t> data;
  websocket::close_reason reason;
};

}  // namespace

// Finished ends a socket its owner closed: it updates the ready state and never reaches the
// listener. Other kinds fill only the fields they need.
struct BeastWebSocket::Event {
  enum class Kind { Opened, Text, Binary, Failed, Closed, Finished } kind;
  std::string text;  // Text; the reason for Closed
  std::vector<uint8_t> data;
  WebSocketError error;
  int64_t code = 0;
  bool clean = false;
};

// The I/O side of one socket. Every member function runs where its I/O is served: the main
// loop's thread (MainIo) or the I/O thread; the owner reaches it only through post(). Pending
// operations hold it by shared_ptr.
class BeastWebSocket::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(ParsedUrl url, WebSocketOptions options, std::shared_ptr<RunLoop> loop,
       std::weak_ptr<BeastWebSocket> owner)
      : url_(std::move(url)),
        options_(std::move(options)),
        loop_(std::move(loop)),
        owner_(std::move(owner)),
        // A socket whose owner takes its callbacks on a thread of its own is served by the I/O
        // thread: the main loop may be idle, or not run at all, while that owner works.
        onMain_(RunLoop::mainServesIo() && !options_.deliver),
        ioc_(onMain_ ? MainIo::instance().context() : IoThread::context()) {
    initOpenSsl();
  }

  // Runs `work` on the I/O side: at once when the caller is the main loop serving this socket's
  // I/O, else on the thread that serves it.
  template <class F>
  static void post(std::shared_ptr<Core> core, F&& work) {
    // Asio keeps the handler in its own recycled memory: no allocation per operation.
    const bool onMain = core->onMain_;
    // Read out before core is moved into the task; the context outlives the Core.
    asio::io_context& ioc = core->ioc_;
    auto task = [core = std::move(core), work = std::forward<F>(work)]() mutable { work(*core); };
    if (onMain) {
      MainIo::instance().run(std::move(task));
      return;
    }
    asio::post(ioc, std::move(task));
  }

  void start();
  void enqueue(Outgoing out);
  void closeQuietly(int64_t code, const std::string& reason);

 private:
  // Idle, Connecting, Open and Closing follow in this order; Done can come after each of them.
  // Cancelled operations still complete, so handlers compare the phase before they act.
  enum class Phase { Idle, Connecting, Open, Closing, Done };

  // Exactly one of the two streams exists once start() has set it up; before that this would
  // dereference an empty optional, so cutConnection() tests first.
  template <class F>
  void withStream(F&& f) {
    if (wss_) {
      f(*wss_);
    } else {
      f(*ws_);
    }
  }

  void configure(auto& stream);
  void onResolve(const boost::system::error_code& ec, const tcp::resolver::results_type& results);
  void onConnect(const boost::system::error_code& ec);
  void onTlsHandshake(const boost::system::error_code& ec);
  void upgrade();
  void onUpgrade(const boost::system::error_code& ec);
  void onDeadline(const boost::system::error_code& ec);
  void read();
  void onRead(const boost::system::error_code& ec);
  void pump();
  void onWrite(const boost::system::error_code& ec);

  void fail(int64_t code, std::string description);
  // Enters Phase::Done; ends the background work a closing handshake started.
  void done();
  // Ends the socket after the owner closed it; only the state reaches the main thread.
  void finishQuietly();
  void cutConnection();
  void report(Event event);

  const ParsedUrl url_;
  const WebSocketOptions options_;
  const std::shared_ptr<RunLoop> loop_;
  const std::weak_ptr<BeastWebSocket> owner_;
  const bool onMain_;  // I/O served by the main loop (MainIo), else by the I/O thread
  asio::io_context& ioc_;

  std::optional<tcp::resolver> resolver_;
  std::optional<asio::steady_timer> deadline_;
  std::optional<ssl::context> sslContext_;  // declared before the stream that uses it
  std::optional<websocket::stream<Socket>> ws_;
  std::optional<websocket::stream<beast::ssl_stream<Socket>>> wss_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  // A deque, because adding at the back leaves the front element in place while a write still
  // reads from it.
  std::deque<Outgoing> queue_;
  // Beast allows only one write in flight per stream; pump() holds the next back until onWrite()
  // clears this.
  bool writing_ = false;
  bool quiet_ = false;
  // A closing handshake after the owner let go, on the main context: served in the background
  // until it ends (MainIo::beginBackgroundWork).
  bool background_ = false;
  Phase phase_ = Phase::Idle;
};

void BeastWebSocket::Core::done() {
  phase_ = Phase::Done;
  if (background_) {
    background_ = false;
    MainIo::instance().endBackgroundWork();
  }
}

// The weak pointer lets an event for a dropped socket vanish. The task runs deliver() on the
// owner's side: through its own deliver option, or on the run loop taken at construction.
void BeastWebSocket::Core::report(Event event) {
  auto task = [owner = owner_, event = std::move(event)]() mutable {
    if (auto socket = owner.lock()) socket->deliver(event);
  };
  if (options_.deliver) {
    options_.deliver(std::move(task));
  } else {
    loop_->post(std::move(task));
  }
}

void BeastWebSocket::Core::configure(auto& stream) {
  stream.read_message_max(options_.maxMessageSize);
  stream.auto_fragment(false);
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = options_.handshakeTimeout;
  // Without an idle timeout or pings, a silent connection stays open as long as TCP does.
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  stream.set_option(timeout);
  stream.set_option(websocket::stream_base::decorator(
      [subprotocol = options_.subprotocol](websocket::request_type& request) {
        request.set(beast::http::field::user_agent, "dh-websocket");
        if (!subprotocol.empty()) {
          request.set(beast::http::field::sec_websocket_protocol, subprotocol);
        }
      }));
}

void BeastWebSocket::Core::start() {
  if (phase_ != Phase::Idle) return;
  phase_ = Phase::Connecting;
  resolver_.emplace(ioc_);
  deadline_.emplace(ioc_);
  if (!url_.valid) {
    // open() itself returns nothing; a bad URL reaches the listener as a failure event like any
    // other.
    fail(WebSocketError::kInvalidURL, "unsupported URL");
    return;
  }
  if (url_.tls) {
    sslContext_.emplace(ssl::context::tls_client);
    boost::system::error_code ec;
    sslContext_->set_default_verify_paths(ec);
    if (!options_.caFile.empty()) {
      // Adds to the default locations set above. A file that cannot be loaded ends the socket
      // rather than letting it go on without the file.
      sslContext_->load_verify_file(options_.caFile, ec);
      if (ec) {
        fail(WebSocketError::kSecureConnectionFailed,
             "could not load the CA file " + options_.caFile + ": " + ec.message());
        return;
      }
    }
    sslContext_->set_verify_mode(ssl::verify_peer);
    wss_.emplace(ioc_, *sslContext_);
    SSL* handle = wss_->next_layer().native_handle();
    bool ok;
    // Certificates list addresses apart from names, and SNI does not carry addresses, so a literal
    // is only set as the IP to match. Without either setting the chain would be verified, but not
    // whom it was issued to.
    if (isIpLiteral(url_.host)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url_.host.c_str()) == 1;
    } else {
      // Server name for SNI, and the name the certificate must carry.
      ok = SSL_set_tlsext_host_name(handle, url_.host.c_str()) == 1 &&
           SSL_set1_host(handle, url_.host.c_str()) == 1;
    }
    if (!ok) {
      fail(WebSocketError::kSecureConnectionFailed, "could not set up TLS for " + url_.host);
      return;
    }
    configure(*wss_);
  } else {
    ws_.emplace(ioc_);
    configure(*ws_);
  }

  // One limit covers lookup, connect, TLS and upgrade together: with 10 s, a 4 s lookup leaves 6 s
  // for the rest. The stream's own handshake timeout has the same length but starts at the
  // upgrade, so this one expires first.
  deadline_->expires_after(options_.handshakeTimeout);
  deadline_->async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->onDeadline(ec); });
  if (isIpLiteral(url_.host)) {
    // An address needs no lookup (which would go through the resolver's own thread).
    tcp::endpoint endpoint(asio::ip::make_address(url_.host),
                           static_cast<unsigned short>(std::stoi(url_.port)));
    // Wraps the address as a lookup result so that both ways share onResolve(). parseUrl() has
    // checked the port, so std::stoi cannot throw.
    onResolve({}, tcp::resolver::results_type::create(endpoint, url_.host, url_.port));
    return;
  }
  resolver_->async_resolve(url_.host, url_.port,
                           [self = shared_from_this()](const boost::system::error_code& ec,
                                                       const tcp::resolver::results_type& results) {
                             self->onResolve(ec, results);
                           });
}

void BeastWebSocket::Core::onResolve(const boost::system::error_code& ec,
                                     const tcp::resolver::results_type& results) {
  if (phase_ != Phase::Connecting) return;
  if (ec) {
    fail(WebSocketError::kCannotFindHost,
         "A server with the specified hostname could not be found. (" + url_.host + ": " +
             ec.message() + ")");
    return;
  }
  withStream([&](auto& stream) {
    asio::async_connect(beast::get_lowest_layer(stream), results,
                        [self = shared_from_this()](const boost::system::error_code& ec,
                                                    const tcp::endpoint&) { self->onConnect(ec); });
  });
}

void BeastWebSocket::Core::onConnect(const boost::system::error_code& ec) {
  if (phase_ != Phase::Connecting) return;
  if (ec) {
    fail(WebSocketError::kCannotConnectToHost,
         "Could not connect to the server. (" + ec.message() + ")");
    return;
  }
  withStream([](auto& stream) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).set_option(tcp::no_delay(true), ignored);
  });
  if (wss_) {
    wss_->next_layer().async_handshake(
        ssl::stream_base::client, [self = shared_from_this()](const boost::system::error_code& ec) {
          self->onTlsHandshake(ec);
        });
  } else {
    upgrade();
  }
}

void BeastWebSocket::Core::onTlsHandshake(const boost::system::error_code& ec) {
  if (phase_ != Phase::Connecting) return;
  if (ec) {
    // The verify result separates a certificate that was refused, including one for another name,
    // from other TLS trouble such as no common protocol version.
    long verify = SSL_get_verify_result(wss_->next_layer().native_handle());
    if (verify != X509_V_OK) {
      fail(WebSocketError::kServerCertificateUntrusted,
           std::string("The certificate for this server is invalid. (") +
               X509_verify_cert_error_string(verify) + ")");
    } else {
      fail(WebSocketError::kSecureConnectionFailed,
           "A TLS error caused the secure connection to fail. (" + ec.message() + ")");
    }
    return;
  }
  upgrade();
}

void BeastWebSocket::Core::upgrade() {
  withStream([&](auto& stream) {
    // response_ is a member because Beast fills it after this call has returned.
    stream.async_handshake(
        response_, url_.hostHeader, url_.target,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->onUpgrade(ec); });
  });
}

void BeastWebSocket::Core::onUpgrade(const boost::system::error_code& ec) {
  if (phase_ != Phase::Connecting) return;
  if (ec) {
    unsigned status = response_.result_int();
    if (status != 0 && status != 101) {
      fail(WebSocketError::kBadServerResponse, "The server refused the WebSocket upgrade (HTTP " +
                                                   std::to_string(status) + " " +
                                                   std::string(response_.reason()) + ")");
    } else {
      fail(WebSocketError::kBadServerResponse,
           "The WebSocket upgrade failed. (" + ec.message() + ")");
    }
    return;
  }
  // A server may complete the upgrade without agreeing to the subprotocol, so the echoed header
  // must match exactly what was asked for.
  if (!options_.subprotocol.empty() &&
      response_[beast::http::field::sec_websocket_protocol] != options_.subprotocol) {
    fail(WebSocketError::kBadServerResponse,
         "The server did not accept the WebSocket subprotocol " + options_.subprotocol + ".");
    return;
  }
  response_ = {};
  deadline_->cancel();
  phase_ = Phase::Open;
  // From here the stream's handshake timeout bounds only the closing handshake.
  withStream([](auto& stream) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kCloseTimeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    stream.set_option(timeout);
  });
  // Reported before the first read starts, so the listener hears of the opening before any
  // message.
  report(Event{Event::Kind::Opened, {}, {}, {}, 0, false});
  read();
  pump();
}

void BeastWebSocket::Core::onDeadline(const boost::system::error_code& ec) {
  if (ec) return;  // cancelled
  if (phase_ == Phase::Connecting) {
    fail(WebSocketError::kTimedOut, "The request timed out.");
  } else if (phase_ == Phase::Closing) {
    finishQuietly();
  }
}

// The handler's shared_ptr keeps the Core alive. The read stays pending during Closing too, where
// it sees the peer's close frame.
void BeastWebSocket::Core::read() {
  withStream([&](auto& stream) {
    stream.async_read(buffer_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                           std::size_t) { self->onRead(ec); });
  });
}

void BeastWebSocket::Core::onRead(const boost::system::error_code& ec) {
  if (phase_ == Phase::Done) return;
  if (ec) {
    // The owner has let go, so the peer's close reply and a broken connection count the same.
    if (phase_ == Phase::Closing) {
      finishQuietly();
    } else if (ec == websocket::error::closed) {
      websocket::close_reason reason;
      withStream([&](auto& stream) { reason = stream.reason(); });
      // Beast has already answered the peer's close frame and shut the connection down, so nothing
      // is cut here.
      done();
      queue_.clear();
      deadline_->cancel();
      // A close frame may carry no code; 1005 is the value reserved for reporting that. One with
      // 1000 is passed on as 1000.
      int64_t code = reason.code == websocket::close_code::none ? 1005 : reason.code;
      report(Event{Event::Kind::Closed, std::string(reason.reason.c_str()), {}, {}, code, true});
    } else if (ec == websocket::error::message_too_big) {
      fail(WebSocketError::kMessageTooBig,
           "message too big: an incoming WebSocket message exceeds the limit of " +
               std::to_string(options_.maxMessageSize) + " bytes");
    } else {
      fail(WebSocketError::kConnectionLost,
           "The network connection was lost. (" + ec.message() + ")");
    }
    return;
  }
  bool text = true;
  withStream([&](auto& stream) { text = stream.got_text(); });
  auto bytes = buffer_.data();
  const char* begin = static_cast<const char*>(bytes.data());
  // During Closing messages are still read, to get to the peer's close frame, but no longer
  // reported.
  if (!quiet_) {
    if (text) {
      report(Event{Event::Kind::Text, std::string(begin, bytes.size()), {}, {}, 0, false});
    } else {
      report(Event{Event::Kind::Binary,
                   {},
                   std::vector<uint8_t>(begin, begin + bytes.size()),
                   {},
                   0,
                   false});
    }
  }
  buffer_.consume(buffer_.size());
  // A large message leaves the buffer at its size; give that back rather than keep the largest
  // message's worth for the life of the socket.
  if (buffer_.capacity() > kKeptReadCapacity) buffer_.shrink_to_fit();
  read();
}

void BeastWebSocket::Core::enqueue(Outgoing out) {
  // The ready state that sendText() tests trails the phase, so a message can arrive after the
  // phase has left Open; it is dropped.
  if (phase_ != Phase::Open) return;
  queue_.push_back(std::move(out));
  pump();
}

// Starts the front message and leaves it queued, because asio::buffer() only points at its bytes;
// onWrite() removes it and calls back. With three queued, the second starts when the first is
// done. Closing is allowed so that earlier messages and the close frame still go out.
void BeastWebSocket::Core::pump() {
  if (writing_ || queue_.empty() || (phase_ != Phase::Open && phase_ != Phase::Closing)) return;
  writing_ = true;
  Outgoing& front = queue_.front();
  auto done = [self = shared_from_this()](const boost::system::error_code& ec, auto&&...) {
    self->onWrite(ec);
  };
  withStream([&](auto& stream) {
    switch (front.kind) {
      case Outgoing::Kind::Close:
        stream.async_close(front.reason, done);
        break;
      case Outgoing::Kind::Text:
        // The message type is a lasting setting of the stream, so each write sets it anew.
        stream.text(true);
        stream.async_write(asio::buffer(front.text), done);
        break;
      case Outgoing::Kind::Binary:
        stream.binary(true);
        stream.async_write(asio::buffer(front.data), done);
        break;
    }
  });
}

void BeastWebSocket::Core::onWrite(const boost::system::error_code& ec) {
  writing_ = false;
  if (phase_ == Phase::Done) return;
  bool wasClose = !queue_.empty() && queue_.front().kind == Outgoing::Kind::Close;
  if (!queue_.empty()) queue_.pop_front();
  if (ec) {
    if (phase_ == Phase::Closing) {
      finishQuietly();
    } else {
      fail(WebSocketError::kConnectionLost,
           "The network connection was lost. (" + ec.message() + ")");
    }
    return;
  }
  // After our close frame the pending read sees the server's reply (error::closed).
  if (!wasClose) pump();
}

void BeastWebSocket::Core::closeQuietly(int64_t code, const std::string& reason) {
  quiet_ = true;
  switch (phase_) {
    case Phase::Idle:
    case Phase::Connecting:
      if (resolver_) resolver_->cancel();
      // No WebSocket exists yet, so there is no closing handshake; the attempt is simply cut.
      finishQuietly();
      break;
    case Phase::Open: {
      // From here enqueue() refuses messages, which makes the close frame the last entry.
      phase_ = Phase::Closing;
      if (onMain_) {
        background_ = true;
        MainIo::instance().beginBackgroundWork();
      }
      Outgoing close{Outgoing::Kind::Close, {}, {}, {}};
      close.reason.code = static_cast<websocket::close_code>(code);
      // The code takes two of the frame's bytes: 125 - 2 = 123, so a 200-byte reason loses its
      // last 77.
      close.reason.reason = reason.substr(0, 123);  // a close frame carries at most 125 bytes
      queue_.push_back(std::move(close));
      // Also bounds the messages queued ahead of the close frame: if the peer stops reading,
      // onDeadline() cuts the connection after ten seconds.
      deadline_->expires_after(kCloseTimeout);
      deadline_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->onDeadline(ec);
      });
      pump();
      break;
    }
    // The handle's destructor posts a second close after close(); it ends up here.
    case Phase::Closing:
    case Phase::Done:
      break;
  }
}

void BeastWebSocket::Core::cutConnection() {
  if (deadline_) deadline_->cancel();
  if (resolver_) resolver_->cancel();
  queue_.clear();
  if (!ws_ && !wss_) return;
  withStream([](auto& stream) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).close(ignored);
  });
}

void BeastWebSocket::Core::finishQuietly() {
  if (phase_ == Phase::Done) return;
  done();
  cutConnection();
  report(Event{Event::Kind::Finished, {}, {}, {}, 0, false});
}

// The first error wins. A lost connection can fail both the pending read and the write, and the
// second finds Done and reports nothing.
void BeastWebSocket::Core::fail(int64_t code, std::string description) {
  if (phase_ == Phase::Done) return;
  done();
  cutConnection();
  if (quiet_) {
    report(Event{Event::Kind::Finished, {}, {}, {}, 0, false});
  } else {
    report(
        Event{Event::Kind::Failed, {}, {}, WebSocketError{code, std::move(description)}, 0, false});
  }
}

// Main-thread side.

std::shared_ptr<BeastWebSocket> BeastWebSocket::create(const std::string& url,
                                                       const WebSocketOptions& options) {
  return std::shared_ptr<BeastWebSocket>(new BeastWebSocket(url, options));
}

BeastWebSocket::BeastWebSocket(std::string url, WebSocketOptions options)
    : url_(std::move(url)), options_(std::move(options)), loop_(RunLoop::main()) {}

BeastWebSocket::~BeastWebSocket() {
  // The Core moves into the task and lives on for its closing handshake; its weak pointer to this
  // object no longer locks, so nothing is delivered.
  if (core_) Core::post(std::move(core_), [](Core& core) { core.closeQuietly(1000, {}); });
}

void BeastWebSocket::setListener(std::weak_ptr<WebSocketListener> listener) {
  listener_ = std::move(listener);
}

void BeastWebSocket::open() {
  if (core_ || quiet_) return;
  core_ = std::make_shared<Core>(parseUrl(url_), options_, loop_, weak_from_this());
  Core::post(core_, [](Core& core) { core.start(); });
}

void BeastWebSocket::close(int64_t code, const std::string& reason) {
  if (quiet_) return;
  quiet_ = true;
  if (!core_) {
    state_.store(WebSocketReadyState::Closed);
    return;
  }
  // Leaves Closed alone: an ended Core ignores the close and reports nothing more, so Closing
  // would last forever.
  if (state_.load() != WebSocketReadyState::Closed) state_.store(WebSocketReadyState::Closing);
  Core::post(core_, [code, reason](Core& core) { core.closeQuietly(code, reason); });
}

// True means handed to the Core, not sent. The state is Open only after deliver() saw Opened, so
// core_ is set.
bool BeastWebSocket::sendText(std::string text) {
  if (state_.load() != WebSocketReadyState::Open) return false;
  Core::post(core_, [text = std::move(text)](Core& core) mutable {
    core.enqueue(Outgoing{Outgoing::Kind::Text, std::move(text), {}, {}});
  });
  return true;
}

bool BeastWebSocket::sendBinary(std::vector<uint8_t> data) {
  if (state_.load() != WebSocketReadyState::Open) return false;
  Core::post(core_, [data = std::move(data)](Core& core) mutable {
    core.enqueue(Outgoing{Outgoing::Kind::Binary, {}, std::move(data), {}});
  });
  return true;
}

void BeastWebSocket::deliver(Event& event) {
  using Kind = Event::Kind;
  // Comes before the quiet test, so that the state reaches Closed also after the owner closed.
  if (event.kind == Kind::Failed || event.kind == Kind::Closed || event.kind == Kind::Finished) {
    state_.store(WebSocketReadyState::Closed);
  }
  // If Opened was under way when close() was called, this return keeps the state at Closing
  // instead of putting it back to Open.
  if (quiet_ || event.kind == Kind::Finished) return;
  // Set before the callback so that the listener can send from within it.
  if (event.kind == Kind::Opened) state_.store(WebSocketReadyState::Open);
  auto listener = listener_.lock();
  if (!listener) return;
  switch (event.kind) {
    case Kind::Opened:
      listener->onWebSocketOpened(*this);
      break;
    case Kind::Text:
      listener->onWebSocketOwnedText(*this, std::move(event.text));
      break;
    case Kind::Binary:
      listener->onWebSocketBinary(*this, event.data);
      break;
    case Kind::Failed:
      listener->onWebSocketFailed(*this, event.error);
      break;
    case Kind::Closed:
      listener->onWebSocketClosed(*this, event.code, event.text, event.clean);
      break;
    case Kind::Finished:
      break;
  }
}

}  // namespace platform::net
