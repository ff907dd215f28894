// Where the network room's WebSocket goes for the address the RTC view cuts from the room URL.
#include <gtest/gtest.h>

#include "korvu/net/NetRoom.h"

namespace {

using korvu::net::NetRoom;

TEST(NetRoomSignalServer, HostPortAndPathComeFromTheAddress) {
  struct Case {
    const char* address;
    int32_t port;
    bool ssl;
    const char* host;  // nullptr: no server
    const char* portText;
    // The address's own path goes before /janus with a single slash between them, so /a/b/ becomes
    // /a/b/janus.
    const char* target;
  };
  const Case cases[] = {
      {"rtc.example.com", 0, true, "rtc.example.com", "443", "/janus"},
      {"rtc.example.com", 0, false, "rtc.example.com", "80", "/janus"},
      {"10.0.0.1:8188", 0, false, "10.0.0.1", "8188", "/janus"},
      {"10.0.0.1:8188", 9000, false, "10.0.0.1", "9000", "/janus"},
      {"[::1]:8188", 0, false, "::1", "8188", "/janus"},
      {"gw.example.com/rtc", 0, true, "gw.example.com", "443", "/rtc/janus"},
      {"gw.example.com:8443/a/b/", 0, true, "gw.example.com", "8443", "/a/b/janus"},
      {"", 0, false, nullptr, "", ""},
      {"/rtc", 0, false, nullptr, "", ""},
      {"h:port", 0, false, nullptr, "", ""},
      {"h:99999", 0, false, nullptr, "", ""},
      {"[::1", 0, false, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto server = NetRoom::signalServer(c.address, c.port, c.ssl);
    // Rows with no host, a port that is not a number or is out of range, or an unclosed bracket
    // end here, as there is no server to read.
    if (!c.host) {
      EXPECT_FALSE(server);
      continue;
    }
    ASSERT_TRUE(server);
    EXPECT_EQ(server->host, c.host);
    EXPECT_EQ(server->port, c.portText);
    EXPECT_EQ(server->target, c.target);
  }
}

}  // namespace
