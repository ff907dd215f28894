// GCC 12 reports std::regex's internal std::function as maybe-uninitialized at -O2, a known
// false alarm inside the library; the warning is off for this unit only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "korvu/net/PlaceholderMedia.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <regex>
#include <vector>

namespace korvu::net {

class PlaceholderMedia::Sink : public KorvuVideoCaptureClientDelegate {
 public:
  void onIncomingCapturedData(const platform::Image&, KorvuMediaTime) override { ++frames; }
  std::atomic<uint64_t> frames{0};
};

PlaceholderMedia::PlaceholderMedia() : sink_(std::make_shared<Sink>()) {}

PlaceholderMedia::~PlaceholderMedia() { stopMicrophone(); }

std::string PlaceholderMedia::createPublisherOffer(bool audio, bool video) {
  std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=korvu\r\nt=0 0\r\n";
  if (audio)
    sdp += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=sendonly\r\n";
  if (video) sdp += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\na=sendonly\r\n";
  return sdp;
}

void PlaceholderMedia::setPublisherAnswer(const std::string&) {}

std::string PlaceholderMedia::answerSubscriberOffer(uint64_t feed, const std::string& sdp) {
  if (auto size = videoSizeFromSdp(sdp)) {
    std::lock_guard lock(mutex_);
    sizes_[feed] = *size;
  }
  return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=korvu\r\nt=0 0\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=recvonly\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\n";
}

std::optional<VideoSize> PlaceholderMedia::remoteVideoSize(uint64_t feed) const {
  std::lock_guard lock(mutex_);
  auto it = sizes_.find(feed);
  if (it == sizes_.end()) return std::nullopt;
  return it->second;
}

void PlaceholderMedia::closeFeed(uint64_t feed) {
  std::lock_guard lock(mutex_);
  sizes_.erase(feed);
}

std::shared_ptr<KorvuVideoCaptureClientDelegate> PlaceholderMedia::frameSink() { return sink_; }

uint64_t PlaceholderMedia::capturedFrames() const { return sink_->frames.load(); }

std::optional<VideoSize> PlaceholderMedia::videoSizeFromSdp(const std::string& sdp) {
  static const std::regex attr(R"(a=imageattr:\d+ send \[x=(\d{1,5}),y=(\d{1,5})\])");
  std::smatch m;
  if (!std::regex_search(sdp, m, attr)) return std::nullopt;
  return VideoSize{std::stoi(m[1].str()), std::stoi(m[2].str())};
}

void PlaceholderMedia::startMicrophone(int32_t sampleRate, AudioChunk recorded) {
  stopMicrophone();
  if (sampleRate <= 0) sampleRate = 16000;
  {
    std::lock_guard lock(micMutex_);
    micStop_ = false;
  }
  mic_ = std::thread([this, sampleRate, recorded = std::move(recorded)] {
    const size_t samples = static_cast<size_t>(sampleRate) / 50;  // 20 ms
    std::vector<uint8_t> chunk(samples * 2);
    uint64_t n = 0;
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(micMutex_);
    while (!micStop_) {
      for (size_t i = 0; i < samples; ++i, ++n) {
        double t = static_cast<double>(n) / sampleRate;
        auto v =
            static_cast<int16_t>(std::lround(8000.0 * std::sin(2 * std::numbers::pi * 440 * t)));
        chunk[2 * i] = static_cast<uint8_t>(v & 0xff);
        chunk[2 * i + 1] = static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xff);
      }
      lock.unlock();
      recorded(chunk, sampleRate);
      lock.lock();
      next += std::chrono::milliseconds(20);
      micWake_.wait_until(lock, next, [this] { return micStop_; });
    }
  });
}

void PlaceholderMedia::stopMicrophone() {
  {
    std::lock_guard lock(micMutex_);
    micStop_ = true;
  }
  micWake_.notify_all();
  if (mic_.joinable()) mic_.join();
}

}  // namespace korvu::net
