/*
 * Watches a session's remote media and turns it into timeline lines, an optional PNG and an
 * optional recording. Two main-loop timers drive the video and the figures: poll() picks up new
 * frames and feeds the recorder, and stats() turns running totals into rates by comparing them
 * with the previous tick. Sound comes separately through the tap into onAudio(), which leaves its
 * sums for stats() under audioMutex_. start() sets the time origin that both audio and video
 * timestamps are measured from.
 */
#include "apps/dh-demo/DemoMedia.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apps/dh-demo/DemoAudioTap.h"
#include "apps/dh-demo/SharedMediaEngine.h"
#include "platform/Backend.h"
#include "platform/PngEncoder.h"
#include "platform/headless/HeadlessAudioOutput.h"

namespace dhdemo {

namespace {

std::string format(const char* fmt, double a, double b = 0, double c = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

std::string sizeText(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

std::string levelText(double db) {
  if (db <= SpeechDetector::kSilenceDb) return "silent";
  return format("%.1f dBFS", db);
}

}  // namespace

DemoMedia::DemoMedia(DemoTimeline& timeline, std::string snapshotPath, std::string recordPath)
    : timeline_(timeline),
      snapshotPath_(std::move(snapshotPath)),
      recordPath_(std::move(recordPath)) {}

// Covers the case where finish() never ran: no snapshot is written, but the recorder still closes
// its file from its own destructor.
DemoMedia::~DemoMedia() {
  if (pollTimer_) pollTimer_->invalidate();
  if (statsTimer_) statsTimer_->invalidate();
}

void DemoMedia::install() {
  if (!recordPath_.empty()) {
    if (DemoRecorder::available()) {
      recorder_ = std::make_shared<DemoRecorder>(recordPath_);
    } else {
      timeline_.line("record", "not recording: GStreamer's VP8, Opus or WebM elements are missing");
    }
  }
  std::weak_ptr<DemoMedia> weak = weak_from_this();
  platform::AudioOutput::Factory backend =
      [](const platform::AudioOutputFormat& f) -> std::shared_ptr<platform::AudioOutput> {
    // Looked up each time an output is made, so a backend chosen after install() still counts.
    auto make = platform::Backend::factories().audioOutput;
    if (make) return make(f);
    return platform::headless::HeadlessAudioOutput::create(f);
  };
  platform::AudioOutput::setFactory(DemoAudioTap::factory(
      std::move(backend),
      [weak](std::span<const int16_t> heard, const platform::AudioOutputFormat& f) {
        if (auto self = weak.lock()) self->onAudio(heard, f);
      }));
}

void DemoMedia::uninstall() { platform::AudioOutput::setFactory(nullptr); }

void DemoMedia::useIn(korvu::net::NetRoomOptions& options) {
  platform::gst::IceSettings ice;
  ice.localAddresses = options.localAddresses;
  ice.stunServer = options.stunServer;
  ice.turnServers = options.turnServers;
  std::weak_ptr<DemoMedia> weak = weak_from_this();
  // Captures a copy of the ICE settings, so later changes to the options do not reach it. Only a
  // weak pointer to the newest engine stays here, so this object never keeps a room's engine
  // alive.
  options.mediaEngine = [weak, ice]() -> std::unique_ptr<korvu::net::MediaEngine> {
    auto engine = std::make_shared<korvu::net::GstMediaEngine>(ice);
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->enginesMutex_);
      self->engine_ = engine;
    }
    return std::make_unique<SharedMediaEngine>(std::move(engine));
  };
}

// Means something only after start(): with startNs_ still 0 it would give the time since the
// clock's own epoch, which is why onAudio() checks first.
std::chrono::nanoseconds DemoMedia::sinceStart() const {
  return std::chrono::steady_clock::now().time_since_epoch() -
         std::chrono::nanoseconds(startNs_.load());
}

void DemoMedia::start(RemoteViewSource remoteView) {
  // A second call changes nothing, so the origin is set once and no timer is doubled.
  if (startNs_.load() != 0) return;
  remoteView_ = std::move(remoteView);
  statsAt_ = std::chrono::steady_clock::now();
  startNs_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(statsAt_.time_since_epoch()).count();
  auto loop = platform::RunLoop::main();
  std::weak_ptr<DemoMedia> weak = weak_from_this();
  pollTimer_ = loop->schedule(kPollInterval, true, [weak](platform::Timer&) {
    if (auto self = weak.lock()) self->poll();
  });
  statsTimer_ = loop->schedule(kStatsInterval, true, [weak](platform::Timer&) {
    if (auto self = weak.lock()) self->stats();
  });
}

// A tick that finds several new frames counts them all but keeps and records only the latest
// picture.
void DemoMedia::poll() {
  if (finished_ || !remoteView_) return;
  auto view = remoteView_();
  if (!view) return;
  if (view != view_.lock()) {
    // A new room login brings a new view, counting from zero.
    view_ = view;
    viewFrames_ = 0;
  }
  uint64_t count = view->renderedFrames();
  if (count == viewFrames_) return;
  // A count that went down means the view began again from zero, so all of it is new. From 120 to
  // 123 adds 3; from 120 to 5 adds 5.
  frames_ += count > viewFrames_ ? count - viewFrames_ : count;
  viewFrames_ = count;
  auto frame = view->lastFrame();
  // The frames are already counted here, so a missing picture is not looked for again until the
  // count moves.
  if (!frame || frame->isEmpty()) return;
  const auto at = sinceStart();
  // lastFrame_ is empty until the first picture is kept, so it also serves as the first-frame
  // flag.
  if (!lastFrame_) {
    timeline_.line("video", format("first remote frame %.2f s after attach",
                                   std::chrono::duration<double>(at).count()));
  }
  platform::Size size{static_cast<double>(frame->width()), static_cast<double>(frame->height())};
  if (!size_ || !(*size_ == size)) {
    std::string text = "size " + sizeText(frame->width(), frame->height());
    if (size_) {
      text += " (was " + sizeText(static_cast<int>(size_->width), static_cast<int>(size_->height)) +
              ")";
    }
    timeline_.line("video", text);
    size_ = size;
  }
  lastFrame_ = *frame;
  if (recorder_) recorder_->addVideo(*frame, at);
}

// Returns the newest engine's running total, or 0 when it is gone. It also clears statsBytes_ when
// the engine has changed, so stats() has to call it before comparing with that field.
uint64_t DemoMedia::receivedBytes() {
  std::shared_ptr<korvu::net::GstMediaEngine> engine;
  {
    // Held only while the strong pointer is taken; the engine itself is asked outside the lock.
    std::lock_guard lock(enginesMutex_);
    engine = engine_.lock();
  }
  if (!engine) {
    statsEngine_.reset();
    return 0;
  }
  // Another engine (a new room): its count starts afresh.
  if (engine != statsEngine_.lock()) {
    statsEngine_ = engine;
    statsBytes_ = 0;
  }
  return engine->receivedBytes();
}

// Divides by the measured time, as a timer can fire late: 30 new frames in 1.2 s make 25.0 fps.
// The totals are taken over even when no line is printed, so a quiet stretch does not leak into
// the next line.
void DemoMedia::stats() {
  if (finished_) return;
  auto now = std::chrono::steady_clock::now();
  double seconds = std::chrono::duration<double>(now - statsAt_).count();
  statsAt_ = now;
  uint64_t bytes = receivedBytes();
  // Keeps the unsigned subtraction from wrapping when the total has dropped, as it does to 0 once
  // the engine is gone.
  uint64_t newBytes = bytes >= statsBytes_ ? bytes - statsBytes_ : bytes;
  statsBytes_ = bytes;
  uint64_t newFrames = frames_ - statsFrames_;
  statsFrames_ = frames_;
  double squares = 0;
  uint64_t samples = 0;
  {
    std::lock_guard lock(audioMutex_);
    squares = squares_;
    samples = samples_;
    squares_ = 0;
    samples_ = 0;
  }
  // Nothing has arrived yet (or any more): no line.
  if (newFrames == 0 && samples == 0 && newBytes == 0) return;
  if (!(seconds > 0)) return;
  std::string line = format("%.1f fps, audio ", static_cast<double>(newFrames) / seconds);
  line += samples ? levelText(SpeechDetector::meanSquareDb(squares / static_cast<double>(samples)))
                  : std::string("none");
  // Bytes to kilobits: 125000 bytes in one second give 1000 kbit/s.
  line += format(", %.0f kbit/s", static_cast<double>(newBytes) * 8 / 1000 / seconds);
  timeline_.line("stats", line);
}

void DemoMedia::onAudio(std::span<const int16_t> heard, const platform::AudioOutputFormat& f) {
  if (f.sampleRate <= 0 || f.channels <= 0) return;
  // Sound heard before start() has no time origin, so it is measured but not recorded. The
  // recorder is called before audioMutex_ is taken, so stats() never waits for it.
  if (recorder_ && startNs_.load() != 0) recorder_->addAudio(heard, f, sinceStart());
  const size_t blockSamples =
      static_cast<size_t>(f.sampleRate) * f.channels * SpeechDetector::kBlockMs / 1000;
  std::lock_guard lock(audioMutex_);
  for (int16_t s : heard) squares_ += static_cast<double>(s) * s;
  samples_ += heard.size();
  while (!heard.empty()) {
    // Writes need not match the block length. With 1920 samples wanted and 1500 held, a write of
    // 1000 gives 420 to complete the block and leaves 580 for the next.
    size_t take = std::min(heard.size(), blockSamples - block_.size());
    block_.insert(block_.end(), heard.begin(), heard.begin() + static_cast<ptrdiff_t>(take));
    heard = heard.subspan(take);
    if (block_.size() < blockSamples) break;
    double db = SpeechDetector::levelDb(block_);
    block_.clear();
    switch (speech_.addBlock(db)) {
      case SpeechDetector::Change::Started:
        timeline_.line("speaking", "started (" + levelText(db) + ")");
        break;
      case SpeechDetector::Change::Ended:
        timeline_.line("speaking", format("ended after %.2f s", speech_.spokenSeconds()));
        break;
      case SpeechDetector::Change::None:
        break;
    }
  }
}

// Writes the files once, however often it is called. The snapshot goes first because closing the
// recording can wait for seconds.
void DemoMedia::finish() {
  if (finished_) return;
  finished_ = true;
  if (pollTimer_) pollTimer_->invalidate();
  if (statsTimer_) statsTimer_->invalidate();
  if (!snapshotPath_.empty()) writeSnapshot();
  if (recorder_) finishRecording();
}

void DemoMedia::writeSnapshot() {
  if (!lastFrame_) {
    timeline_.line("snapshot", "no remote frame arrived: " + snapshotPath_ + " not written");
    return;
  }
  // A picture kept, not a camera frame on its way: the better compression is worth its time.
  platform::PngEncodeOptions options;
  options.compressionLevel = 6;
  options.filter = platform::PngFilter::Adaptive;
  options.strategy = platform::PngStrategy::Default;
  auto png = platform::PngEncoder::encode(*lastFrame_, options);
  if (!png) {
    timeline_.line("snapshot", "the frame could not be encoded: " + snapshotPath_ + " not written");
    return;
  }
  std::FILE* file = std::fopen(snapshotPath_.c_str(), "wb");
  bool ok = file && std::fwrite(png->data(), 1, png->size(), file) == png->size();
  // Kept before fclose() can change errno. A failed close counts as a failed write too, since
  // buffered bytes may reach the file only then; an earlier error is not overwritten.
  int error = errno;
  if (file && std::fclose(file) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    timeline_.line("snapshot", "cannot write " + snapshotPath_ + ": " + std::strerror(error));
    return;
  }
  timeline_.line("snapshot", "wrote " + snapshotPath_ + " (the last remote frame, " +
                                 sizeText(lastFrame_->width(), lastFrame_->height()) + ", " +
                                 std::to_string(png->size()) + " bytes)");
}

// Blocks the main thread until the recorder has closed its file or given up waiting.
void DemoMedia::finishRecording() {
  DemoRecorder::Summary s = recorder_->finish();
  if (!s.written) {
    timeline_.line("record", recordPath_ + " not written: " + s.error);
    return;
  }
  timeline_.line("record",
                 "wrote " + recordPath_ + " (WebM: " + std::to_string(s.videoFrames) +
                     " frames of VP8 " + sizeText(s.width, s.height) +
                     format(" over %.1f s, %.1f s of Opus audio)", s.seconds, s.audioSeconds));
}

}  // namespace dhdemo
