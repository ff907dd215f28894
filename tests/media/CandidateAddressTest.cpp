// A fixed media server address: each candidate the server announces gets a copy at that
// address (own foundation, priority one lower), in trickle lines and in whole SDP texts.
#include <gtest/gtest.h>

#include "platform/gst/WebRtcSupport.h"

namespace {

using platform::gst::candidateAt;
using platform::gst::withCandidatesAt;

// Compares exact rewriting results, first for single candidate lines and then for a whole SDP
// text, where each copy must sit right below its source. In the table, an empty out means that no
// copy may be made, which covers relayed, already matching and malformed lines.
struct CandidateCase {
  const char* name;
  std::string in;
  std::optional<std::string> out;
};

TEST(CandidateAddressTest, CandidateGetsACopyAtTheFixedAddress) {
  const std::string at = "203.0.113.7";
  for (const CandidateCase& c : {
           // The foundation 1 becomes 1m, the priority drops from 2015363327 to 2015363326, and
           // the port stays 4000.
           CandidateCase{"host", "candidate:1 1 udp 2015363327 10.0.0.5 4000 typ host",
                         "candidate:1m 1 udp 2015363326 203.0.113.7 4000 typ host"},
           CandidateCase{"with a= and extensions",
                         "a=candidate:7 1 UDP 1686052607 192.168.1.2 51000 typ srflx raddr "
                         "10.0.0.5 rport 4000",
                         "a=candidate:7m 1 UDP 1686052606 203.0.113.7 51000 typ srflx raddr "
                         "10.0.0.5 rport 4000"},
           CandidateCase{"relay is left alone",
                         "candidate:3 1 udp 41885439 198.51.100.1 3478 typ relay", std::nullopt},
           CandidateCase{"already there", "candidate:1 1 udp 2015363327 203.0.113.7 4000 typ host",
                         std::nullopt},
           CandidateCase{"not a candidate", "a=mid:0", std::nullopt},
           CandidateCase{"too short", "candidate:1 1 udp 5 10.0.0.5", std::nullopt},
           CandidateCase{"priority not a number", "candidate:1 1 udp x 10.0.0.5 4000 typ host",
                         std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(candidateAt(c.in, at), c.out);
  }
  // An empty fixed address yields no copy, even for a line that gets one above.
  EXPECT_EQ(candidateAt("candidate:1 1 udp 2015363327 10.0.0.5 4000 typ host", ""), std::nullopt);
}

TEST(CandidateAddressTest, EverySdpCandidateIsFollowedByItsCopy) {
  const std::string sdp =
      "v=0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=candidate:1 1 udp 2015363327 10.0.0.5 4000 typ host\r\n"
      "a=end-of-candidates\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=candidate:2 1 udp 2015363327 10.0.0.5 4002 typ host";  // last line without an ending
  // The first copy lands before a=end-of-candidates. The last source line has no ending, so it
  // gains one and its copy ends the text without one.
  EXPECT_EQ(withCandidatesAt(sdp, "203.0.113.7"),
            "v=0\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
            "a=candidate:1 1 udp 2015363327 10.0.0.5 4000 typ host\r\n"
            "a=candidate:1m 1 udp 2015363326 203.0.113.7 4000 typ host\r\n"
            "a=end-of-candidates\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
            "a=candidate:2 1 udp 2015363327 10.0.0.5 4002 typ host\r\n"
            "a=candidate:2m 1 udp 2015363326 203.0.113.7 4002 typ host");
}

}  // namespace
