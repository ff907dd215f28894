// The process-wide socket factory and the fake that unit tests install through it.
#include <gtest/gtest.h>

#include "platform/RunLoop.h"
#include "platform/WebSocket.h"
#include "platform/net/BeastWebSocket.h"
#include "testsupport/FakeWebSocket.h"

using platform::WebSocketFactory;
using platform::WebSocketOptions;
using platform::WebSocketReadyState;
using testsupport::FakeWebSocket;
using testsupport::FakeWebSocketFactory;

namespace {

// Checks which kind of socket the process-wide factory hands out, and how the fake socket behaves
// when a test drives it by hand. The first test creates sockets before, during and after the life
// of a scoped fake factory. The second calls a fake's raise methods and compares the number of
// callbacks that arrive. The counter sums all three callback kinds, so a test has to know which
// ones make up its total.
struct Counter : platform::WebSocketListener {
  void onWebSocketOpened(platform::WebSocket&) override { ++calls; }
  void onWebSocketText(platform::WebSocket&, const std::string&) override { ++calls; }
  void onWebSocketClosed(platform::WebSocket&, int64_t, const std::string&, bool) override {
    ++calls;
  }
  int calls = 0;
};

TEST(WebSocketFactoryTest, MakesRealSocketsUnlessAFakeIsInstalled) {
  WebSocketOptions options;
  options.caFile = "/tmp/ca.pem";
  WebSocketFactory::setDefaultOptions(options);
  EXPECT_EQ(WebSocketFactory::defaultOptions().caFile, "/tmp/ca.pem");
  // The defaults are shared by the whole process, so they are cleared again before the test
  // creates a socket.
  WebSocketFactory::setDefaultOptions({});

  auto real = WebSocketFactory::create("ws://127.0.0.1:1/");
  EXPECT_NE(dynamic_cast<platform::net::BeastWebSocket*>(real.get()), nullptr);
  EXPECT_EQ(real->readyState(), WebSocketReadyState::Connecting);
  real->close();  // never opened: closed at once
  EXPECT_EQ(real->readyState(), WebSocketReadyState::Closed);
  {
    FakeWebSocketFactory fakes;
    options.maxMessageSize = 10;
    auto a = WebSocketFactory::create("ws://a/");
    auto b = WebSocketFactory::create("ws://b/?token=x", options);
    EXPECT_EQ(fakes.createdCount(), 2u);
    EXPECT_EQ(fakes.urls(), (std::vector<std::string>{"ws://a/", "ws://b/?token=x"}));
    EXPECT_EQ(fakes.last()->options().maxMessageSize, 10u);
    EXPECT_EQ(fakes.socket(0), a);
    // Indexes follow creation order: once a lets go, socket 0 has no owner outside the fakes,
    // while b still holds socket 1.
    a.reset();
    EXPECT_FALSE(fakes.heldByOwner(0));
    EXPECT_TRUE(fakes.heldByOwner(1));
  }
  auto again = WebSocketFactory::create("ws://127.0.0.1:1/");
  EXPECT_NE(dynamic_cast<platform::net::BeastWebSocket*>(again.get()), nullptr);
}

TEST(WebSocketFactoryTest, FakeSendsOnlyWhenOpenAndGoesQuietOnCloseOrClearedListener) {
  auto listener = std::make_shared<Counter>();
  FakeWebSocket socket("ws://x/");
  socket.setListener(listener);
  EXPECT_FALSE(socket.sendText("early"));
  socket.raiseOpened();
  EXPECT_EQ(socket.readyState(), WebSocketReadyState::Open);
  EXPECT_TRUE(socket.sendText("a"));
  EXPECT_TRUE(socket.sendBinary({1}));
  socket.setRefuseSends(true);
  EXPECT_FALSE(socket.sendText("refused"));
  // Refused sends leave no record: "early" and "refused" are absent, so entry 0 is "a" and entry 1
  // the binary message.
  ASSERT_EQ(socket.sent().size(), 2u);
  EXPECT_TRUE(socket.sent()[1].binary);
  EXPECT_EQ(socket.sentTexts(), std::vector<std::string>{"a"});
  socket.raiseText("in");
  EXPECT_EQ(listener->calls, 2);

  socket.clearListener();
  socket.raiseText("lost");
  // The listener is back before close, so a count that stays at 2 shows that closing silences the
  // fake by itself.
  socket.setListener(listener);
  socket.close(4000, "bye");
  EXPECT_EQ(socket.readyState(), WebSocketReadyState::Closing);
  EXPECT_EQ(socket.closeCode(), 4000);
  socket.raiseClosed();
  EXPECT_EQ(listener->calls, 2);
  EXPECT_EQ(socket.readyState(), WebSocketReadyState::Closed);
}

}  // namespace
