/*
 * Stands in for a media engine without network, codecs or devices: it answers SDP requests with
 * fixed text, counts captured frames and plays a test tone as the microphone. Results go through
 * later() to one worker thread, which runs them in the order queued. The tone has a thread of its
 * own with a separate mutex, so a slow audio callback does not hold up the SDP answers. close()
 * ends both threads, and the destructor calls it.
 */
#include "testsupport/FakeMediaEngine.h"

#include "korvu/KorvuRtcRoomFactory.h"
#include "korvu/net/NetRoomFactory.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

namespace testsupport {

using korvu::net::VideoSize;

class FakeMediaEngine::Sink : public korvu::KorvuVideoCaptureClientDelegate {
 public:
  void onIncomingCapturedData(const platform::Image&, korvu::KorvuMediaTime) override { ++frames; }
  std::atomic<uint64_t> frames{0};
};

FakeMediaEngine::FakeMediaEngine() : sink_(std::make_shared<Sink>()) {
  worker_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Waking with an empty queue can only mean stop_, hence the return below. The lock is
      // dropped around task() so that a task can call later() or remoteVideoSize(), which take it.
      wake_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  });
}

FakeMediaEngine::~FakeMediaEngine() { close(); }

void FakeMediaEngine::install(korvu::net::NetRoomOptions& options) {
  options.mediaEngine = [] { return std::make_unique<FakeMediaEngine>(); };
}

void FakeMediaEngine::installForNetworkRooms() {
  korvu::net::NetRoomOptions options;
  install(options);
  korvu::KorvuRtcRoomFactory::setFactory(std::make_shared<korvu::net::NetRoomFactory>(options));
}

void FakeMediaEngine::later(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // After close() a task is dropped, so its callback never runs.
  if (stop_) return;
  tasks_.push_back(std::move(task));
  wake_.notify_one();
}

// The listener is ignored; this engine raises no events of its own.
void FakeMediaEngine::setListener(Listener) {}

void FakeMediaEngine::createPublisherOffer(bool audio, bool video, SdpDone done) {
  std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=korvu\r\nt=0 0\r\n";
  if (audio) {
    sdp +=
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
        "a=rtpmap:111 opus/48000/2\r\na=sendonly\r\n";
  }
  if (video) {
    // The media id follows the position: video is 1 after audio and 0 when alone.
    sdp += std::string("m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:") +
           (audio ? "1" : "0") + "\r\na=rtpmap:96 VP8/90000\r\na=sendonly\r\n";
  }
  later([done = std::move(done), sdp] { done(sdp); });
}

void FakeMediaEngine::setPublisherAnswer(const std::string&, Done done) {
  if (done) later([done = std::move(done)] { done(true); });
}

void FakeMediaEngine::setPublisherSending(bool, bool) {}

void FakeMediaEngine::answerSubscriberOffer(uint64_t feed, const std::string& sdp, SdpDone done) {
  // Stored before the answer is queued, so remoteVideoSize() already knows the size when `done`
  // runs. An offer without a size leaves the feed's earlier one in place.
  if (auto size = videoSizeFromSdp(sdp)) {
    std::lock_guard lock(mutex_);
    sizes_[feed] = *size;
  }
  later([done = std::move(done)] {
    done(
        std::string("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=korvu\r\nt=0 0\r\n"
                    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=recvonly\r\n"
                    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\n"));
  });
}

std::optional<VideoSize> FakeMediaEngine::remoteVideoSize(uint64_t feed) const {
  std::lock_guard lock(mutex_);
  auto it = sizes_.find(feed);
  if (it == sizes_.end()) return std::nullopt;
  return it->second;
}

void FakeMediaEngine::closeFeed(uint64_t feed) {
  std::lock_guard lock(mutex_);
  sizes_.erase(feed);
}

std::shared_ptr<korvu::KorvuVideoCaptureClientDelegate> FakeMediaEngine::frameSink() {
  return sink_;
}

uint64_t FakeMediaEngine::capturedFrames() const { return sink_->frames.load(); }

// "a=imageattr:96 send [x=640,y=480]" gives 640 by 480. Both numbers must parse, or the result is
// nullopt.
std::optional<VideoSize> FakeMediaEngine::videoSizeFromSdp(const std::string& sdp) {
  auto at = sdp.find("a=imageattr:");
  if (at == std::string::npos) return std::nullopt;
  auto x = sdp.find("send [x=", at);
  if (x == std::string::npos) return std::nullopt;
  int w = 0, h = 0;
  if (std::sscanf(sdp.c_str() + x, "send [x=%5d,y=%5d]", &w, &h) != 2) return std::nullopt;
  return VideoSize{w, h};
}

namespace {
// Counts microphone threads across all engines. It rises before a thread starts and falls after
// its join, so zero means that none is left.
std::atomic<int> gRunningMicrophones{0};
}  // namespace

int FakeMediaEngine::runningMicrophones() { return gRunningMicrophones.load(); }

void FakeMediaEngine::startMicrophone(int32_t sampleRate, AudioChunk recorded) {
  stopMicrophone();
  if (!recorded) return;
  if (sampleRate <= 0) sampleRate = 16000;
  {
    std::lock_guard lock(micMutex_);
    // Reset before the thread exists; done inside the thread, it could undo a stop that came
    // first.
    micStop_ = false;
  }
  gRunningMicrophones.fetch_add(1);
  mic_ = std::thread([this, sampleRate, recorded = std::move(recorded)] {
    // At 16000 Hz this is 320 samples, or 640 bytes a chunk.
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
        // Low byte first: at 16000 Hz sample 1 is 1375 (0x055F), stored as 5F 05. n runs on across
        // chunks, so the tone does not jump between them.
        chunk[2 * i] = static_cast<uint8_t>(v & 0xff);
        chunk[2 * i + 1] = static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xff);
      }
      lock.unlock();
      recorded(chunk, sampleRate);
      lock.lock();
      // Counted from the last due time, not from now, so time spent in the callback does not add
      // up as drift.
      next += std::chrono::milliseconds(20);
      micWake_.wait_until(lock, next, [this] { return micStop_; });
    }
  });
}

// Must not be called from the `recorded` callback, as the thread would then join itself.
void FakeMediaEngine::stopMicrophone() {
  {
    std::lock_guard lock(micMutex_);
    micStop_ = true;
  }
  micWake_.notify_all();
  if (mic_.joinable()) {
    mic_.join();
    gRunningMicrophones.fetch_sub(1);
  }
}

void FakeMediaEngine::close() {
  stopMicrophone();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    // Callbacks still queued are discarded, not run.
    tasks_.clear();
  }
  wake_.notify_all();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  if (worker_.joinable()) worker_.detach();
}

}  // namespace testsupport
