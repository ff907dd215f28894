// The network room object: joins a room on a Janus VideoRoom signalling server over the
// platform's WebSocket (subprotocol "janus-protocol"), as a publisher with the login's user id
// and display name, and subscribes to other publishers' feeds. Media goes through a
// MediaEngine: GstMediaEngine (WebRTC on GStreamer) unless the options make another one.
//
// Errors: onErrorInfoUpdate() carries the server's own code: Janus's error codes (for example
// 403 unauthorized, 454 invalid JSON, 458 no such session, 465 SDP error, 490 ICE gathering
// failed) and the VideoRoom plugin's (426 no such room, 428 no such feed, 432 room full,
// 436 already joined, ...); -1 only when no server answered (connect, TLS or upgrade failed).
//
// Threads: every KorvuRtcRoomApi operation may be called from any thread; it is queued to the
// room's signalling thread and returns at once. Listener callbacks run on that thread (the
// recorded microphone on the media engine's audio thread, decoded frames reach the remote view
// on the engine's delivery thread). getUserAttribute() answers from a
// table kept under a lock.
// Ownership: shared; the destructor logs out and joins the signalling thread (or detaches it
// when dropped from one of its own callbacks). Logging out waits up to about a second for the
// server to confirm the session's end before the socket closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvu/KorvuRtcRoomApi.h"
#include "korvu/net/MediaEngine.h"

namespace korvu::net {

// Where the signalling WebSocket goes: host (without brackets), port and request target.
struct SignalServer {
  std::string host;
  std::string port;
  std::string target = "/janus";
};

struct NetRoomOptions {
  // A request the server does not answer within this time is reported as a timeout.
  std::chrono::milliseconds transactionTimeout = std::chrono::seconds(10);
  // Keepalive period of the signalling session (the server drops idle sessions after 60 s).
  std::chrono::milliseconds keepaliveInterval = std::chrono::seconds(25);
  // Extra certificate authorities (PEM file) for wss:// beside the system store.
  std::string caFile;
  // Whether the room keys rooms and participants by strings (Janus's "string_ids"): every id
  // then goes out as a string. Unset: numbers first, and strings when the room refuses numbers
  // for their type (and from then on whenever its answers carry string ids). User ids stay
  // numbers in the API, so participants whose string id is not all digits are not reported.
  std::optional<bool> stringIds;
  // Makes the media engine of each room; empty: a GstMediaEngine with the ICE settings below.
  std::function<std::unique_ptr<MediaEngine>()> mediaEngine;
  // When not empty, ICE uses only these local addresses (for example {"127.0.0.1"}: media
  // stays on the machine); otherwise every interface, as a host app normally wants.
  std::vector<std::string> localAddresses;
  // "stun://host:port" and "turn://user:password@host:port", where the host app has them.
  std::string stunServer;
  std::vector<std::string> turnServers;
};

class NetRoom : public KorvuRtcRoomApi {
 public:
  NetRoom(const std::string& appId, const std::string& tokenStr,
          std::weak_ptr<KorvuRtcRoomDelegate> delegate, NetRoomOptions options = {});
  ~NetRoom() override;

  // The signalling server of setSignalServerWithUrl(address, port): `address` is the room
  // URL's text between "://" and its first "/janus", so a host with an optional ":port" and an
  // optional path prefix ("rtc.example.com:8989", "[::1]:8188", "gw.example.com/rtc"); the
  // WebSocket's target is that prefix followed by "/janus". A port above 0 overrides the one in
  // `address`; without either, 443 with TLS and 80 without. nullopt when no host or port can
  // be taken from it.
  static std::optional<SignalServer> signalServer(const std::string& address, int32_t port,
                                                  bool ssl);

  // Camera frames received through external capture, and microphone chunks exported.
  uint64_t capturedFrames() const;
  uint64_t exportedAudioChunks() const;

  // A fixed address of the media server (an IP literal; anything else is logged and ignored):
  // every ICE candidate the server announces, in its SDP or trickled, is also tried at this
  // address, for servers behind NAT that announce addresses this host cannot reach. Before
  // login; empty: the server's candidates as they are.
  void setMediaServerIp(const std::string& ip) override;
  void setParamSettings(const std::shared_ptr<RtcParameterSettings>& settings,
                        int32_t paramType) override;
  void setVideoCaptureFactory(std::weak_ptr<KorvuVideoCaptureFactory> factory) override;
  void enableAgc(bool enable) override;
  void setAudioSessionDelegate(std::weak_ptr<KorvuRtcRoomApiAudioSessionDelegate> d) override;
  void setAudioRecordDelegate(std::weak_ptr<KorvuRtcApiAudioRecordDelegate> d) override;
  void presetLoudSpeaker(bool loud) override;
  void setEngineStateStatistics(bool enable) override;
  void setAudioSessionMode(const std::string& mode) override;
  void setRemoteDisplay(std::shared_ptr<RTCRemoteVideoView> remoteView) override;
  void setSignalServerWithUrl(const std::string& host, int32_t port) override;
  void setSignalServerUrlWithSSL(const std::string& host, int32_t port, bool enableSSL) override;
  void loginRtcRoomWithRoomName(const std::string& roomName, int64_t userID,
                                const std::string& displayName) override;
  void logoutRtcRoom() override;
  RtcRoomUserInfo getUserAttribute(int64_t userID) override;
  void publishStreaming() override;
  void enableLocalAudio(bool enable) override;
  void muteCamera() override;
  void muteMicphone(bool mute) override;
  void muteSpeaker(bool mute) override;
  void switchAudioCategaryWithSpeaker(bool speaker) override;
  void setSoundMode(int32_t mode) override;
  void setRemoteAudioPlayState(int32_t state, int64_t userId) override;
  void setRemoteVideoPlayState(int32_t state, int64_t userId) override;
  void subsribeStreaming(const std::optional<UserIdList>& userIds) override;
  void stopSubscribeStreaming(const std::optional<UserIdList>& userIds) override;
  void resetAudioDeviceConfigure() override;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvu::net
