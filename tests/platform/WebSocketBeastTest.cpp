// The Beast backend against a peer none of us wrote: tests/platform/ws_peer.py on Debian's
// python3-websockets, plain and TLS, with certificates made at test time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DHSourceDir.h"
#include "platform/RunLoop.h"
#include "platform/WebSocket.h"
#include "platform/net/BeastWebSocket.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestCerts.h"

using platform::RunLoop;
using platform::WebSocket;
using platform::WebSocketError;
using platform::WebSocketOptions;
using platform::WebSocketReadyState;
using testsupport::ChildProcess;
using testsupport::TestCerts;

namespace {

// Records every callback as one line of text.
class Recorder : public platform::WebSocketListener {
 public:
  void onWebSocketOpened(WebSocket&) override { events.push_back("opened"); }
  void onWebSocketText(WebSocket&, const std::string& text) override {
    // Long messages are recorded by length only, so a 1024-byte text becomes "text:<1024>" and the
    // expected values stay short. Up to 64 bytes the text is kept whole.
    events.push_back("text:" + (text.size() > 64 ? "<" + std::to_string(text.size()) + ">" : text));
  }
  void onWebSocketBinary(WebSocket&, const std::vector<uint8_t>& data) override {
    std::string line = "binary:";
    if (data.size() > 64) return events.push_back(line + "<" + std::to_string(data.size()) + ">");
    // Bytes are written as decimal numbers with a comma after each, including the last: {1, 0,
    // 255} becomes "binary:1,0,255,".
    for (uint8_t b : data) line += std::to_string(b) + ",";
    events.push_back(line);
  }
  void onWebSocketFailed(WebSocket&, const WebSocketError& e) override {
    // The event line carries only the code, so the whole error is kept for tests that check its
    // description.
    error = e;
    events.push_back("failed:" + std::to_string(e.code));
  }
  void onWebSocketClosed(WebSocket&, int64_t code, const std::string& reason, bool clean) override {
    events.push_back("closed:" + std::to_string(code) + ":" + reason + ":" +
                     (clean ? "clean" : "unclean"));
  }
  std::vector<std::string> events;
  WebSocketError error;
};

// The Python peer, started on a free port.
class Peer {
 public:
  // Without a certificate the peer serves plain ws, and with one it gets the certificate and key
  // for TLS.
  explicit Peer(const std::string& cert = {}, const std::string& key = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", DH_SOURCE_DIR "/tests/platform/ws_peer.py"};
    if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
    process_ = std::make_unique<ChildProcess>(argv);
    // "PORT 40123" gives 40123 once the five leading characters are cut off. If the line never
    // comes, port stays 0, which tests can check before connecting.
    if (auto line = process_->waitForLine("PORT ")) port = std::stoi(line->substr(5));
  }
  // Returns the whole matching line, prefix included, or nothing if no such line arrives.
  std::optional<std::string> waitFor(std::string_view prefix) {
    return process_->waitForLine(prefix);
  }
  int port = 0;

 private:
  std::unique_ptr<ChildProcess> process_;
};

// A port on 127.0.0.1 that is bound but not listening: connecting to it is refused, and no
// one else can take it while this lives.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in the zeroed address is 0, so the system picks a free one. getsockname then reads
    // back which, and htons order is undone by ntohs.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // Closing the descriptor gives the port back, so an instance has to outlive every connection
  // attempt that relies on it.
  ~RefusingPort() { close(fd_); }
  int port = 0;

 protected:
  int fd_ = -1;
};

// Listens, so TCP connects complete, but never answers the upgrade.
class StallingPort : public RefusingPort {
 public:
  // The kernel completes TCP handshakes for a listening socket even though nothing calls accept,
  // so a client gets connected and then waits for an HTTP answer.
  StallingPort() { listen(fd_, 8); }
};

class WebSocketBeastTest : public ::testing::Test {
 protected:
  // Callbacks arrive through the main loop by default, so the fixture installs its own and the
  // test thread receives them whenever it pumps that loop.
  void SetUp() override { RunLoop::setMain(loop); }
  void TearDown() override {
    // The socket goes while the main loop is still installed; in the opposite order a live socket
    // would be left with no main loop to report to.
    socket.reset();
    RunLoop::setMain(nullptr);
  }

  // The listener is set before open(), so even the earliest event is recorded. Assigning to socket
  // also drops the one from a previous round of a table-driven test.
  void connect(const std::string& url, WebSocketOptions options = {}) {
    socket = platform::net::BeastWebSocket::create(url, options);
    socket->setListener(recorder);
    socket->open();
  }
  // Waits for at least n events, not exactly n, so tests that must rule out extra ones compare the
  // whole list afterwards.
  bool waitForEvents(size_t n) {
    return loop->runUntil([&] { return recorder->events.size() >= n; });
  }
  std::string url(const Peer& peer, const std::string& path = "/") {
    return "ws://127.0.0.1:" + std::to_string(peer.port) + path;
  }

  std::shared_ptr<RunLoop> loop = RunLoop::create(RunLoop::ClockKind::Virtual);
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<WebSocket> socket;
};

TEST_F(WebSocketBeastTest, EchoesTextAndBinaryFramesInOrderWithQueryInTarget) {
  Peer peer;
  ASSERT_NE(peer.port, 0);
  connect(url(peer, "/signal?token=a%2Bb%2F%3D&n=1"));
  // open() returns before the handshake is done. Until then a send is refused with false and not
  // queued, which is why "too early" does not show up among the echoes.
  EXPECT_EQ(socket->readyState(), WebSocketReadyState::Connecting);
  EXPECT_FALSE(socket->sendText("too early"));
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(recorder->events[0], "opened");
  EXPECT_EQ(socket->readyState(), WebSocketReadyState::Open);
  // The escapes must reach the server as they were written. Decoding %2B or %2F on the way would
  // change the token.
  EXPECT_EQ(peer.waitFor("OPEN "), "OPEN /signal?token=a%2Bb%2F%3D&n=1");

  std::vector<std::string> want{"opened"};
  // Even numbers go as text and odd ones as binary, so order has to hold across both kinds. For i
  // = 3 the expected line is "binary:3,0,255,"; the 0 checks that a zero byte does not end the
  // data.
  for (int i = 0; i < 40; ++i) {
    if (i % 2) {
      ASSERT_TRUE(socket->sendBinary({uint8_t(i), 0, 255}));
      want.push_back("binary:" + std::to_string(i) + ",0,255,");
    } else {
      ASSERT_TRUE(socket->sendText("m" + std::to_string(i)));
      want.push_back("text:m" + std::to_string(i));
    }
  }
  ASSERT_TRUE(waitForEvents(want.size()));
  EXPECT_EQ(recorder->events, want);
}

TEST_F(WebSocketBeastTest, ServerCloseGivesCodeReasonAndCleanFlag) {
  Peer peer;
  connect(url(peer));
  ASSERT_TRUE(waitForEvents(1));
  // The peer obeys messages that start with "cmd:" instead of echoing them. This one makes it
  // close with code 4001 and the rest as the reason.
  socket->sendText("cmd:close 4001 going away");
  ASSERT_TRUE(waitForEvents(2));
  EXPECT_EQ(recorder->events[1], "closed:4001:going away:clean");
  EXPECT_EQ(socket->readyState(), WebSocketReadyState::Closed);
  EXPECT_FALSE(socket->sendText("after close"));
}

TEST_F(WebSocketBeastTest, DroppedConnectionFails) {
  Peer peer;
  connect(url(peer));
  ASSERT_TRUE(waitForEvents(1));
  socket->sendText("cmd:drop");
  ASSERT_TRUE(waitForEvents(2));
  // With no closing handshake the loss is reported as a failure and not as a close, though the
  // socket still ends up Closed.
  EXPECT_EQ(recorder->events[1], "failed:" + std::to_string(WebSocketError::kConnectionLost));
  EXPECT_EQ(socket->readyState(), WebSocketReadyState::Closed);
}

// Ways the owner lets go of an open socket: the peer always sees a close, the owner's
// listener never hears of it.
TEST_F(WebSocketBeastTest, OwnerCloseOrDropIsQuietAndThePeerSeesAClose) {
  enum class How { Close, Destroy, ClearListenerThenClose };
  struct Case {
    How how;
    std::string peerSees;
  };
  // Destroying the socket without a close call still sends the normal code 1000 with an empty
  // reason, hence the trailing space in the expected line.
  for (const Case& c : {Case{How::Close, "CLOSED 4000 done"}, Case{How::Destroy, "CLOSED 1000 "},
                        Case{How::ClearListenerThenClose, "CLOSED 4000 done"}}) {
    SCOPED_TRACE(static_cast<int>(c.how));
    recorder = std::make_shared<Recorder>();
    Peer peer;
    connect(url(peer));
    ASSERT_TRUE(waitForEvents(1));
    // An echo already on its way must not arrive either.
    socket->sendText("echo me");
    switch (c.how) {
      case How::Close:
        socket->close(4000, "done");
        // The state changes as soon as close() is called; reaching Closed takes the peer's answer,
        // which is awaited below.
        EXPECT_EQ(socket->readyState(), WebSocketReadyState::Closing);
        break;
      case How::Destroy:
        socket.reset();
        break;
      case How::ClearListenerThenClose:
        socket->clearListener();
        socket->close(4000, "done");
        break;
    }
    EXPECT_EQ(peer.waitFor("CLOSED "), c.peerSees);
    // After Destroy there is no socket left to ask, so only the other two cases wait for the final
    // state.
    if (socket) {
      EXPECT_TRUE(
          loop->runUntil([&] { return socket->readyState() == WebSocketReadyState::Closed; }));
    }
    // Runs whatever is still queued, so that a late echo or close callback would show up in the
    // comparison that follows.
    loop->runUntilIdle();
    EXPECT_EQ(recorder->events, std::vector<std::string>{"opened"});
  }
}

TEST_F(WebSocketBeastTest, OversizeMessageFailsWithAClearError) {
  struct Case {
    size_t limit;  // 0: the default
    std::string command;
    bool fails;
  };
  const size_t sixteenMiB = 16u * 1024u * 1024u;
  // The limit is inclusive: 1024 bytes pass and 1025 fail, for text and binary alike. The last
  // case leaves the option alone and goes one byte over the default, 16 * 1024 * 1024 = 16777216.
  for (const Case& c : {Case{1024, "cmd:big 1024", false}, Case{1024, "cmd:big 1025", true},
                        Case{1024, "cmd:bigbin 1025", true},
                        Case{0, "cmd:bigbin " + std::to_string(sixteenMiB + 1), true}}) {
    SCOPED_TRACE(c.command);
    recorder = std::make_shared<Recorder>();
    Peer peer;
    WebSocketOptions options;
    if (c.limit) options.maxMessageSize = c.limit;
    connect(url(peer), options);
    ASSERT_TRUE(waitForEvents(1));
    socket->sendText(c.command);
    ASSERT_TRUE(waitForEvents(2));
    if (!c.fails) {
      EXPECT_EQ(recorder->events[1], "text:<1024>");
      // A message within the limit leaves the connection open, so there is no error or close line
      // to check.
      continue;
    }
    EXPECT_EQ(recorder->events[1], "failed:" + std::to_string(WebSocketError::kMessageTooBig));
    const std::string limit = std::to_string(c.limit ? c.limit : sixteenMiB);
    EXPECT_EQ(
        recorder->error.description,
        "message too big: an incoming WebSocket message exceeds the limit of " + limit + " bytes");
    // 1009 is the WebSocket close code for a message that is too big, so the peer learns the
    // reason as well.
    EXPECT_EQ(peer.waitFor("CLOSED "), "CLOSED 1009 ");
  }
}

TEST_F(WebSocketBeastTest, FailuresToOpen) {
  // Both ports are held for the whole test. If one were released early, another process could take
  // it and answer.
  RefusingPort refusing;
  StallingPort stalling;
  Peer peer;
  struct Case {
    std::string url;
    int64_t code;
    std::string descriptionPart;
  };
  const std::string port = std::to_string(peer.port);
  // The cases fail at different stages: the TCP connect, the wait for the upgrade answer, the HTTP
  // status, and finally the URL itself. The last three are rejected for their scheme, for user
  // information, and for a port above 65535.
  const Case cases[] = {
      {"ws://127.0.0.1:" + std::to_string(refusing.port) + "/",
       WebSocketError::kCannotConnectToHost, "Connection refused"},
      {"ws://127.0.0.1:" + std::to_string(stalling.port) + "/", WebSocketError::kTimedOut,
       "The request timed out."},
      {"ws://127.0.0.1:" + port + "/reject?token=x", WebSocketError::kBadServerResponse,
       "HTTP 403"},
      {"http://127.0.0.1:" + port + "/", WebSocketError::kInvalidURL, "unsupported URL"},
      {"ws://user@127.0.0.1:" + port + "/", WebSocketError::kInvalidURL, "unsupported URL"},
      {"ws://127.0.0.1:99999/", WebSocketError::kInvalidURL, "unsupported URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    recorder = std::make_shared<Recorder>();
    WebSocketOptions options;
    // Kept short for the stalling port, which answers nothing and so always uses up the full
    // timeout.
    options.handshakeTimeout = std::chrono::milliseconds(200);
    connect(c.url, options);
    ASSERT_TRUE(waitForEvents(1));
    // Compares the whole list, because a failure must be the single event, with no close reported
    // after it.
    EXPECT_EQ(recorder->events, std::vector<std::string>{"failed:" + std::to_string(c.code)});
    EXPECT_NE(recorder->error.description.find(c.descriptionPart), std::string::npos)
        << recorder->error.description;
    EXPECT_EQ(socket->readyState(), WebSocketReadyState::Closed);
  }
}

TEST_F(WebSocketBeastTest, ASubprotocolMustBeChosenByTheServer) {
  Peer peer;
  ASSERT_GT(peer.port, 0);
  struct Case {
    const char* name;
    const char* subprotocol;
    const char* want;
  } cases[] = {{"chosen", "janus-protocol", "opened"},
               {"refused", "other-protocol", "failed:-1011"},
               {"none asked", "", "opened"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder = std::make_shared<Recorder>();
    WebSocketOptions options;
    options.subprotocol = c.subprotocol;
    connect(url(peer), options);
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(recorder->events.front(), c.want);
    // The error must name the subprotocol that was asked for, so that a log shows which one the
    // server did not accept.
    if (recorder->events.front() != "opened") {
      EXPECT_NE(recorder->error.description.find(c.subprotocol), std::string::npos)
          << recorder->error.description;
    }
    // Let go before the next round, since all three cases share one peer.
    socket.reset();
  }
}

TEST_F(WebSocketBeastTest, CallbacksGoWhereTheOwnerDeliversThem) {
  Peer peer;
  ASSERT_GT(peer.port, 0);
  std::mutex mutex;
  std::vector<std::function<void()>> queued;
  WebSocketOptions options;
  options.deliver = [&](std::function<void()> task) {
    // The socket can hand over tasks from its I/O thread while the test thread is emptying the
    // queue, so both sides take the mutex.
    std::lock_guard<std::mutex> lock(mutex);
    queued.push_back(std::move(task));
  };
  // Runs what the socket handed over, on this thread, until `n` events have been recorded.
  auto runQueued = [&](size_t n) {
    // The predicate does the work: each time the loop evaluates it, it takes a batch, runs it and
    // then checks the count.
    return loop->runUntil([&] {
      std::vector<std::function<void()>> tasks;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // The batch is moved out under the lock and run after it is released. A task run with the
        // lock held would deadlock if it led to another delivery on this thread, since the mutex
        // is not recursive.
        tasks.swap(queued);
      }
      for (auto& task : tasks) task();
      return recorder->events.size() >= n;
    });
  };
  connect(url(peer), options);
  ASSERT_TRUE(runQueued(1));
  EXPECT_EQ(recorder->events, std::vector<std::string>{"opened"});
  ASSERT_TRUE(socket->sendText("hello"));
  ASSERT_TRUE(runQueued(2));
  EXPECT_EQ(recorder->events.back(), "text:hello");
  // Nothing came through the main loop.
  EXPECT_EQ(loop->pendingCount(), 0u);
  socket->close();
  socket.reset();
  // The end of the closing handshake is still handed over, and reaches nobody.
  ASSERT_TRUE(loop->runUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !queued.empty();
  }));
  // With n = 0 the predicate is true at once, so this runs a single batch. The count must stay at
  // the two events recorded before the close.
  runQueued(0);
  EXPECT_EQ(recorder->events.size(), 2u);
}

TEST_F(WebSocketBeastTest, DroppingAConnectingSocketIsSafeAndQuiet) {
  StallingPort stalling;
  connect("ws://127.0.0.1:" + std::to_string(stalling.port) + "/");
  // Let the I/O thread get into the connect or the upgrade, then drop the socket under it.
  loop->runUntilIdle();
  socket.reset();
  // A second socket opens and closes while the first one's I/O winds down.
  connect("ws://127.0.0.1:" + std::to_string(stalling.port) + "/");
  socket->close();
  EXPECT_EQ(socket->readyState(), WebSocketReadyState::Closing);
  // Closing before the connection was ever open still ends in Closed, and the empty list below
  // shows that neither socket reported anything.
  EXPECT_TRUE(loop->runUntil([&] { return socket->readyState() == WebSocketReadyState::Closed; }));
  EXPECT_TRUE(recorder->events.empty());
}

// TLS: the certificate chain and the host name are checked; SNI names the host.
class WebSocketTlsTest : public WebSocketBeastTest {};

TEST_F(WebSocketTlsTest, OnlyTheRightHostWithATrustedChainConnects) {
  const TestCerts& certs = TestCerts::shared();
  ASSERT_TRUE(certs.ok());
  struct Case {
    std::string name, cert, key, host;
    bool trustTestCa;
    std::string want;  // "opened" or the verify error in the description
  };
  // The first two cases share one certificate, so it has to cover both the name and the IP
  // address. The others each break one condition: the host name, the issuer, or the trust in the
  // test CA.
  const Case cases[] = {
      {"right host", certs.serverCert, certs.serverKey, "localhost", true, "opened"},
      {"right IP", certs.serverCert, certs.serverKey, "127.0.0.1", true, "opened"},
      {"other host name", certs.otherHostCert, certs.otherHostKey, "localhost", true,
       "hostname mismatch"},
      {"unknown CA", certs.unknownCaCert, certs.unknownCaKey, "localhost", true,
       "unable to get local issuer certificate"},
      {"system store only", certs.serverCert, certs.serverKey, "localhost", false,
       "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder = std::make_shared<Recorder>();
    Peer peer(c.cert, c.key);
    ASSERT_NE(peer.port, 0);
    WebSocketOptions options;
    // Without caFile only the system's certificates count, and the test CA is not among them, so
    // an otherwise good certificate is refused.
    if (c.trustTestCa) options.caFile = certs.caFile;
    connect("wss://" + c.host + ":" + std::to_string(peer.port) + "/tls?token=t", options);
    ASSERT_TRUE(waitForEvents(1));
    if (c.want == "opened") {
      EXPECT_EQ(recorder->events[0], "opened");
      if (c.host == "localhost") {
        EXPECT_EQ(peer.waitFor("SNI "), "SNI localhost");
      }
      EXPECT_EQ(peer.waitFor("OPEN "), "OPEN /tls?token=t");
      socket->sendText("over tls");
      socket->sendBinary({1, 2, 3});
      ASSERT_TRUE(waitForEvents(3));
      EXPECT_EQ(recorder->events[1], "text:over tls");
      EXPECT_EQ(recorder->events[2], "binary:1,2,3,");
      socket->close();
      EXPECT_EQ(peer.waitFor("CLOSED "), "CLOSED 1000 ");
    } else {
      // An untrusted certificate must end in this one failure, with no "opened" before it.
      EXPECT_EQ(recorder->events,
                std::vector<std::string>{
                    "failed:" + std::to_string(WebSocketError::kServerCertificateUntrusted)});
      EXPECT_NE(recorder->error.description.find(c.want), std::string::npos)
          << recorder->error.description;
    }
  }
}

TEST_F(WebSocketTlsTest, UnreadableCaFileFails) {
  // The braces fill the first option, the CA file. Nothing needs to listen on port 1: the
  // description must name the unreadable path, which tells this failure apart from a refused
  // connection.
  connect("wss://localhost:1/", WebSocketOptions{"/nonexistent/ca.pem"});
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_EQ(recorder->events[0],
            "failed:" + std::to_string(WebSocketError::kSecureConnectionFailed));
  EXPECT_NE(recorder->error.description.find("/nonexistent/ca.pem"), std::string::npos);
}

}  // namespace
