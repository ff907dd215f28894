// A media engine that carries no media, for tests of the network room's signalling against the
// simulator's room (whose SDP is a stand-in): fixed SDP, the remote video size read from the
// offer's "a=imageattr:<pt> send [x=W,y=H]" line, camera frames counted, a 440 Hz tone as the
// microphone (20 ms chunks paced in real time on a thread of its own), and a record of what
// the room asked of it. Completions run on a worker thread, never inside the call.
//
// Any thread. install(options) makes every NetRoom built with `options` use a new one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "korvu/net/MediaEngine.h"
#include "korvu/net/NetRoom.h"

namespace testsupport {

class FakeMediaEngine : public korvu::net::MediaEngine {
 public:
  FakeMediaEngine();
  ~FakeMediaEngine() override;

  static void install(korvu::net::NetRoomOptions& options);
  // Makes network rooms (the default room factory) with a fake engine each, until
  // korvu::KorvuRtcRoomFactory::setFactory(nullptr).
  static void installForNetworkRooms();
  static std::optional<korvu::net::VideoSize> videoSizeFromSdp(const std::string& sdp);

  void setListener(Listener listener) override;
  void createPublisherOffer(bool audio, bool video, SdpDone done) override;
  void setPublisherAnswer(const std::string& sdp, Done done) override;
  void setPublisherSending(bool audio, bool video) override;
  void closePublisher() override {}
  void answerSubscriberOffer(uint64_t feed, const std::string& sdp, SdpDone done) override;
  void closeFeed(uint64_t feed) override;
  std::optional<korvu::net::VideoSize> remoteVideoSize(uint64_t feed) const override;
  void addRemoteCandidate(uint64_t, unsigned, const std::string&) override {}
  void setRemoteView(std::shared_ptr<korvu::RTCRemoteVideoView>) override {}
  void setSpeakerMuted(bool) override {}
  void setLoudSpeaker(bool) override {}
  std::shared_ptr<korvu::KorvuVideoCaptureClientDelegate> frameSink() override;
  uint64_t capturedFrames() const override;
  void startMicrophone(int32_t sampleRate, AudioChunk exported) override;
  void stopMicrophone() override;
  // Microphones open now, over every fake engine of the process. Any thread.
  static int runningMicrophones();
  void close() override;

 private:
  class Sink;
  void later(std::function<void()> task);

  std::shared_ptr<Sink> sink_;
  mutable std::mutex mutex_;
  std::map<uint64_t, korvu::net::VideoSize> sizes_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread worker_;
  std::mutex micMutex_;
  std::condition_variable micWake_;
  bool micStop_ = false;
  std::thread mic_;
};

}  // namespace testsupport
