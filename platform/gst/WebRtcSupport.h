// webrtcbin helpers shared by the kit's media engine and the simulator's room: a webrtcbin whose
// ICE agent may be restricted to a fixed list of local addresses (so media stays on loopback or
// inside a test's network namespace), offer/answer and description steps with plain callbacks
// instead of GstPromise plumbing, trickle candidates in and out, and a reader for the media
// lines (mid, kind, direction, codec) of an SDP text.
//
//   IceSettings ice;
//   ice.localAddresses = {"127.0.0.1"};
//   GstElement* webrtc = makeWebRtcBin("pub", ice);   // floating; add it to a pipeline
//   createLocalDescription(webrtc, SdpKind::Offer, [](std::optional<std::string> sdp) { ... });
//
// Threads: every callback runs on one of webrtcbin's own threads (never the caller's); the
// functions themselves may be called from any thread.
// Ownership: makeWebRtcBin() returns a floating reference, as gst_element_factory_make does.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::gst {

struct IceSettings {
  // When not empty, the ICE agent gathers host candidates on these addresses only (for example
  // "127.0.0.1"); otherwise on every interface.
  std::vector<std::string> localAddresses;
  // "stun://host:port", empty for none.
  std::string stunServer;
  // "turn://user:password@host:port" (or turns://), any number.
  std::vector<std::string> turnServers;
};

// A webrtcbin with max-bundle and the ICE settings applied; null when webrtcbin is missing.
GstElement* makeWebRtcBin(const char* name, const IceSettings& ice);

// Tells the ICE agent of `webrtc` to use only `addresses` (IPv4 or IPv6 literals). Must be called
// before the first gathering. False when an address does not parse or the agent is not libnice.
bool restrictLocalAddresses(GstElement* webrtc, const std::vector<std::string>& addresses);

enum class SdpKind { Offer, Answer };

// Creates an offer or answer and sets it as the local description. `done` receives the SDP text,
// or nothing when either step failed. Runs on a webrtcbin thread.
void createLocalDescription(GstElement* webrtc, SdpKind kind,
                            std::function<void(std::optional<std::string> sdp)> done);

// Sets the remote description; `done(ok)` runs on a webrtcbin thread (may be empty). Returns
// false at once (and `done` is not called) when the text is not valid SDP.
bool setRemoteDescription(GstElement* webrtc, SdpKind kind, const std::string& sdp,
                          std::function<void(bool ok)> done = {});

// A remote trickle candidate ("candidate:..." with or without the "a=" prefix), or the end of
// the remote candidates when `candidate` is empty.
void addRemoteCandidate(GstElement* webrtc, unsigned mlineIndex, const std::string& candidate);

// A fixed address for the remote side's media (a server behind NAT that announces addresses
// this host cannot reach): a copy of an ICE candidate line ("candidate:..." with or without
// "a=") with its connection address replaced by `address`, a foundation of its own and a
// priority one lower, so both are tried. nullopt for a relay candidate, a candidate already on
// `address`, or text that is not a candidate.
std::optional<std::string> candidateAt(const std::string& candidate, const std::string& address);
// The same for every candidate of an SDP text: each copy goes right after its original.
std::string withCandidatesAt(const std::string& sdp, const std::string& address);

// One media section of an SDP text, in order.
struct SdpMediaLine {
  unsigned index = 0;
  std::string kind;       // "audio", "video", "application"
  std::string mid;        // empty when the section has none
  std::string direction;  // "sendrecv", "sendonly", "recvonly", "inactive" (default sendrecv)
  std::vector<std::string> codecs;  // encoding names of a=rtpmap, upper case ("OPUS", "VP8")
  bool rejected = false;            // port 0
};
std::vector<SdpMediaLine> sdpMediaLines(const std::string& sdp);

// The text of a session description.
std::string sdpText(const GstWebRTCSessionDescription* desc);

// What the RTP stream of a webrtcbin source pad carries, from its caps: "media" ("audio",
// "video") and "encoding-name" ("OPUS", "VP8"); empty where the caps do not say.
struct RtpPadMedia {
  std::string media;
  std::string codec;
};
RtpPadMedia rtpPadMedia(GstPad* pad);

}  // namespace platform::gst
