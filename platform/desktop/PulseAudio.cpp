/*
 * Connects the platform's audio units and a plain 16-bit output to a PulseAudio server. Both build
 * on Link, which owns a threaded main loop with its context and streams, and whose lock guards
 * PulseAudio calls while the loop runs. The audio unit is driven from the loop's thread: recorded
 * data goes to the input callback, which fetches it with render(), and the speaker's requests go
 * to the render callback. The plain output works the other way round, with its caller pushing
 * samples. Without a server both stay silent and report it on standard error.
 */
#include "platform/desktop/PulseAudio.h"

#include "platform/AudioUnitProperties.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace platform::desktop {

namespace {

// One connection to the server: a threaded main loop, its context and the streams made on it.
// Callbacks of the context and streams run on the loop's thread with the loop's lock held.
class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { close(); }

  // Connects (never starting a server). nullopt when connected, else the reason.
  std::optional<std::string> open(const char* name) {
    // Each early return leaves what was made so far in the members; close() frees it, whichever
    // step failed.
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::string("cannot make a PulseAudio main loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name);
    if (!context_) return std::string("cannot make a PulseAudio context");
    // The callback only signals the loop, which wakes the thread waiting below to read the state
    // again.
    pa_context_set_state_callback(context_, &Link::signal, loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) return std::string("cannot start the main loop");
    started_ = true;
    // From here the loop's thread is running, so context calls need the lock.
    Lock lock(*this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::string(pa_strerror(pa_context_errno(context_)));
    }
    for (;;) {
      auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return std::nullopt;
      if (!PA_CONTEXT_IS_GOOD(state)) return std::string(pa_strerror(pa_context_errno(context_)));
      // Waiting gives up the lock while asleep, which lets the loop's thread make progress. The
      // state is read before each wait, so a change that came earlier is not missed.
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // A stream of `sampleFormat`, kept by the link; null (with the reason) when it cannot be made.
  pa_stream* makeStream(const char* name, const pa_sample_spec& sampleFormat, std::string* why) {
    // Once the loop runs, the caller must hold the lock.
    pa_stream* stream = pa_stream_new(context_, name, &sampleFormat, nullptr);
    if (!stream) {
      *why = pa_strerror(pa_context_errno(context_));
      return nullptr;
    }
    pa_stream_set_state_callback(stream, &Link::signal, loop_);
    // The link owns this reference and drops it in close(); callers must not unref the stream.
    streams_.push_back(stream);
    return stream;
  }

  // With the lock held: waits until `stream` is ready. nullopt when it is, else the reason.
  std::optional<std::string> waitReady(pa_stream* stream) {
    // Context, streams and operations share one signal, so a wake-up may concern something else
    // and the state has to be read again.
    for (;;) {
      auto state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) return std::nullopt;
      if (!PA_STREAM_IS_GOOD(state)) return std::string(pa_strerror(pa_context_errno(context_)));
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // With the lock held: waits for `op` to finish and drops it.
  void wait(pa_operation* op) {
    // PulseAudio returns null for an operation that it could not start; there is nothing to wait
    // for then.
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  // Stops every callback: afterwards none runs and none follows.
  void close() {
    // May be called again, or after an open() that stopped halfway: what is already gone is
    // skipped. It must not run on the loop's thread, which it joins.
    if (loop_ && started_) {
      {
        // Callbacks are removed under the lock, so none is running at that moment. The lock is
        // released before the loop is stopped, because stopping waits for a thread that may need
        // it.
        Lock lock(*this);
        for (pa_stream* s : streams_) {
          pa_stream_set_state_callback(s, nullptr, nullptr);
          pa_stream_set_read_callback(s, nullptr, nullptr);
          pa_stream_set_write_callback(s, nullptr, nullptr);
          if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
        }
        if (context_) pa_context_set_state_callback(context_, nullptr, nullptr);
      }
      pa_threaded_mainloop_stop(loop_);
      started_ = false;
    }
    // The loop's thread has ended or was never started, so the rest needs no lock. The loop goes
    // last, because the context and streams were built on its API.
    for (pa_stream* s : streams_) pa_stream_unref(s);
    streams_.clear();
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    if (loop_) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  bool inLoopThread() const { return loop_ && pa_threaded_mainloop_in_thread(loop_); }
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Holds the loop's lock for a scope. The link must have a loop, and a callback must not create
  // one, since it runs with the lock already held.
  class Lock {
   public:
    explicit Lock(const Link& link) : loop_(link.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  // A template, so that one function fits the state callbacks of both contexts and streams.
  template <typename T>
  static void signal(T*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  std::vector<pa_stream*> streams_;
};

// The PulseAudio sample format of a unit's stream format; nullopt when PulseAudio has none.
std::optional<pa_sample_spec> sampleFormatOf(const AudioStreamBasicDescription& f) {
  // Accepts packed, interleaved, little-endian PCM with one frame per packet; anything else gives
  // nullopt.
  if (f.mFormatID != kAudioFormatLinearPCM || f.mSampleRate <= 0 || f.mChannelsPerFrame == 0 ||
      f.mChannelsPerFrame > PA_CHANNELS_MAX || f.mFramesPerPacket != 1 ||
      (f.mFormatFlags & kAudioFormatFlagIsBigEndian) ||
      !(f.mFormatFlags & kAudioFormatFlagIsPacked)) {
    return std::nullopt;
  }
  const bool isFloat = f.mFormatFlags & kAudioFormatFlagIsFloat;
  if (!isFloat && !(f.mFormatFlags & kAudioFormatFlagIsSignedInteger)) return std::nullopt;
  const uint32_t bits = isFloat ? 32 : 16;
  // The sizes must agree with the channel count: 16-bit stereo needs 4 bytes per frame, float
  // stereo 8. Float stereo described with 4 bytes per frame, as for separate channel buffers, is
  // refused.
  if (f.mBitsPerChannel != bits || f.mBytesPerFrame != bits / 8 * f.mChannelsPerFrame ||
      f.mBytesPerPacket != f.mBytesPerFrame) {
    return std::nullopt;
  }
  pa_sample_spec sampleFormat;
  sampleFormat.format = isFloat ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
  // A fractional rate loses its fraction here.
  sampleFormat.rate = static_cast<uint32_t>(f.mSampleRate);
  sampleFormat.channels = static_cast<uint8_t>(f.mChannelsPerFrame);
  return pa_sample_spec_valid(&sampleFormat) ? std::optional<pa_sample_spec>(sampleFormat)
                                             : std::nullopt;
}

uint64_t hostNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// An audio unit over one Link that exists only between start() and stop(). start() copies
// callbacks and formats for the whole run, so later property changes wait for the next start, and
// the loop's thread can read the copies without taking mutex_.
class PulseAudioUnit final : public AudioUnitProperties {
 public:
  // Must not be destroyed from inside one of its own callbacks.
  ~PulseAudioUnit() override { stop(); }

  // Inside the input callback: copies the frames that the callback was called for.
  OSStatus render(AudioUnitRenderActionFlags*, const AudioTimeStamp* inTimeStamp, uint32_t bus,
                  uint32_t frames, AudioBufferList* ioData) override {
    // captured_ is set only while onRead() is calling the input callback, so a call from another
    // thread or at another time is refused.
    if (!link_ || !link_->inLoopThread() || !captured_) {
      return kAudioUnitErr_CannotDoInCurrentContext;
    }
    if (bus != kMicrophone || !inTimeStamp || !ioData || ioData->mNumberBuffers < 1) {
      return kAudioUnitErr_InvalidParameter;
    }
    AudioBuffer& buffer = ioData->mBuffers[0];
    const size_t needed = size_t{frames} * micFormat_.mBytesPerFrame;
    if (!buffer.mData) {
      // Only a unit that allocates its own buffers may be handed none.
      if (!micAllocates_) return kAudioUnitErr_InvalidParameter;
      // The buffer only grows and belongs to the unit; a later render() may overwrite or move it,
      // so the callback has to use the data before then.
      if (own_.size() < needed) own_.resize(needed);
      buffer.mData = own_.data();
    } else if (buffer.mDataByteSize < needed) {
      return kAudioUnitErr_InvalidParameter;
    }
    // A request beyond what was captured is cut short, and the size below reports it: 480 mono
    // 16-bit frames need 960 bytes, but with 640 captured the caller gets 640.
    const size_t bytes = std::min(needed, capturedBytes_);
    if (captured_ == kSilence) {
      std::memset(buffer.mData, 0, bytes);
    } else {
      std::memcpy(buffer.mData, captured_, bytes);
    }
    buffer.mDataByteSize = static_cast<uint32_t>(bytes);
    buffer.mNumberChannels = micFormat_.mChannelsPerFrame;
    return kAudioNoErr;
  }

  OSStatus start() override {
    std::lock_guard<std::mutex> control(controlMutex_);
    if (link_) return kAudioNoErr;  // already running
    Callback input, output;
    AudioStreamBasicDescription micFormat, speakerFormat;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A direction that is switched off gets an empty callback, and further down no stream is
      // opened for it.
      input = inputEnabled_ ? input_ : Callback{};
      output = outputEnabled_ ? render_ : Callback{};
      micFormat = formats_[index(AudioUnitScope::Output, kMicrophone)];
      speakerFormat = formats_[index(AudioUnitScope::Input, kSpeaker)];
      micAllocates_ = allocate_[index(AudioUnitScope::Output, kMicrophone)];
    }
    inputNow_ = input;
    outputNow_ = output;
    micFormat_ = micFormat;
    speakerFormat_ = speakerFormat;
    sampleTime_ = 0;
    speakerTime_ = 0;
    auto link = std::make_unique<Link>();
    // Opened in a local variable, so a failed connection leaves link_ null and start() can be
    // tried again.
    if (auto why = link->open("dh audio unit")) {
      std::fprintf(stderr, "desktop audio: no PulseAudio server (%s): the audio unit is off\n",
                   why->c_str());
      return kAudioUnitErr_NoConnection;
    }
    // link_ has to be set before the streams open: waiting for the speaker gives up the lock, so
    // microphone callbacks may already run and call render(), which checks link_.
    link_ = std::move(link);
    std::optional<std::string> failed;
    {
      Link::Lock lock(*link_);
      if (input.function) failed = openRecord();
      if (!failed && output.function) failed = openPlayback();
    }
    if (failed) {
      std::fprintf(stderr, "desktop audio: %s\n", failed->c_str());
      // The lock's scope has ended by now, as it must: closing the link takes the lock itself and
      // joins the loop's thread.
      link_.reset();
      return kAudioUnitErr_NoConnection;
    }
    return kAudioNoErr;
  }

  OSStatus stop() override {
    std::lock_guard<std::mutex> control(controlMutex_);
    if (!link_) return kAudioNoErr;
    // A callback that stopped its own unit would wait for the thread it runs on, so this is
    // refused and the unit runs on.
    if (link_->inLoopThread()) return kAudioUnitErr_CannotDoInCurrentContext;
    link_->close();
    link_.reset();
    return kAudioNoErr;
  }

 private:
  bool supportsFormat(const AudioStreamBasicDescription& format) const override {
    return sampleFormatOf(format).has_value();
  }
  // Marks a hole in the recording: render() hands out silence for it.
  static inline const char kSilenceByte = 0;
  // Only the address counts: render() compares captured_ with it and never copies from it, as the
  // hole is longer than one byte.
  static constexpr const void* kSilence = &kSilenceByte;

  // With the link's lock held.
  std::optional<std::string> openRecord() {
    std::string why;
    auto sampleFormat = *sampleFormatOf(micFormat_);
    pa_stream* stream = link_->makeStream("microphone", sampleFormat, &why);
    if (!stream) return "no record stream: " + why;
    pa_stream_set_read_callback(
        stream,
        +[](pa_stream* s, size_t, void* self) { static_cast<PulseAudioUnit*>(self)->onRead(s); },
        this);
    pa_buffer_attr attr;
    // The largest 32-bit value leaves a field to the server's default; only the fragment size is
    // chosen.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // 20 ms of 48000 Hz mono 16-bit sound is 1920 bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &sampleFormat));
    if (pa_stream_connect_record(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      return std::string("the microphone did not open: ") +
             pa_strerror(pa_context_errno(link_->context()));
    }
    if (auto failed = link_->waitReady(stream)) return "the microphone did not open: " + *failed;
    return std::nullopt;
  }

  std::optional<std::string> openPlayback() {
    std::string why;
    auto sampleFormat = sampleFormatOf(speakerFormat_);
    if (!sampleFormat) return std::string("the speaker format is not supported");
    pa_stream* stream = link_->makeStream("speaker", *sampleFormat, &why);
    if (!stream) return "no playback stream: " + why;
    pa_stream_set_write_callback(
        stream,
        +[](pa_stream* s, size_t bytes, void* self) {
          static_cast<PulseAudioUnit*>(self)->onWrite(s, bytes);
        },
        this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    // The target is 40 ms of queued sound, 7680 bytes for 48000 Hz stereo at 16 bits. A larger
    // value tolerates later callbacks but adds delay.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(40 * PA_USEC_PER_MSEC, &*sampleFormat));
    attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    if (pa_stream_connect_playback(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                   nullptr) < 0) {
      return std::string("the speaker did not open: ") +
             pa_strerror(pa_context_errno(link_->context()));
    }
    if (auto failed = link_->waitReady(stream)) return "the speaker did not open: " + *failed;
    return std::nullopt;
  }

  // The loop thread: hands what was recorded to the input callback, 20 ms at a time.
  void onRead(pa_stream* stream) {
    const size_t frameBytes = micFormat_.mBytesPerFrame;
    // One fiftieth of the rate: 960 frames at 48000 Hz, 882 at 44100 Hz. At least 1, or the loop
    // below would not advance at rates under 50.
    const size_t chunkFrames =
        std::max<size_t>(1, static_cast<size_t>(micFormat_.mSampleRate) / 50);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      // No bytes means an empty buffer, which must not be dropped. Null data with a byte count is
      // a hole, which is delivered as silence and then dropped like real data.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      const char* at = static_cast<const char*>(data);
      size_t left = bytes / frameBytes;
      while (left > 0) {
        // A fragment of 2000 frames at 48000 Hz goes out as 960, 960 and 80.
        const size_t frames = std::min(left, chunkFrames);
        captured_ = data ? static_cast<const void*>(at) : kSilence;
        capturedBytes_ = frames * frameBytes;
        AudioTimeStamp stamp;
        stamp.mSampleTime = sampleTime_;
        stamp.mHostTime = hostNanos();
        AudioUnitRenderActionFlags flags = 0;
        inputNow_.function(inputNow_.refCon, &flags, &stamp, kMicrophone,
                           static_cast<uint32_t>(frames), nullptr);
        // Cleared at once, so render() cannot reach the fragment after the callback has returned.
        captured_ = nullptr;
        // Holes count as well, which keeps sample time in step with the recording.
        sampleTime_ += static_cast<double>(frames);
        if (data) at += frames * frameBytes;
        left -= frames;
      }
      // Dropped only after the last chunk, because `at` points into PulseAudio's own memory.
      pa_stream_drop(stream);
    }
  }

  // The loop thread: asks the render callback for what the speaker has room for.
  void onWrite(pa_stream* stream, size_t bytes) {
    const size_t frameBytes = speakerFormat_.mBytesPerFrame;
    const size_t frames = bytes / frameBytes;
    if (frames == 0) return;
    // Starts as silence, so whatever the callback leaves unfilled is not old sound.
    speaker_.assign(frames * frameBytes, 0);
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = speakerFormat_.mChannelsPerFrame;
    list.mBuffers[0].mDataByteSize = static_cast<uint32_t>(speaker_.size());
    list.mBuffers[0].mData = speaker_.data();
    AudioTimeStamp stamp;
    stamp.mSampleTime = speakerTime_;
    stamp.mHostTime = hostNanos();
    AudioUnitRenderActionFlags flags = 0;
    outputNow_.function(outputNow_.refCon, &flags, &stamp, kSpeaker, static_cast<uint32_t>(frames),
                        &list);
    speakerTime_ += static_cast<double>(frames);
    // Without a free callback PulseAudio copies the data, so speaker_ can be reused for the next
    // request.
    pa_stream_write(stream, speaker_.data(), speaker_.size(), nullptr, 0, PA_SEEK_RELATIVE);
  }

  // Held throughout start() and stop(), so link_ is not replaced by two threads at once.
  std::mutex controlMutex_;  // start/stop

  // Set by start() before the streams open, read by the loop thread while they run.
  std::unique_ptr<Link> link_;
  Callback inputNow_;
  Callback outputNow_;
  AudioStreamBasicDescription micFormat_;
  AudioStreamBasicDescription speakerFormat_;
  bool micAllocates_ = true;
  // The loop thread only.
  const void* captured_ = nullptr;
  size_t capturedBytes_ = 0;
  double sampleTime_ = 0;
  double speakerTime_ = 0;
  std::vector<char> own_;
  std::vector<char> speaker_;
};

class PulseRemoteIO final : public AudioComponent {
 public:
  AudioComponentDescription description() const override {
    return {kAudioUnitType_Output, kAudioUnitSubType_RemoteIO, kAudioUnitManufacturer_Apple, 0, 0};
  }
  std::shared_ptr<AudioUnit> newInstance() override { return std::make_shared<PulseAudioUnit>(); }
};

}  // namespace

// Checks that a server answers and names a default source. It opens no stream, so a source that
// refuses recording is not noticed here.
std::optional<std::string> PulseAudio::microphoneProblem() {
  Link link;
  if (auto why = link.open("dh probe")) return "no PulseAudio server (" + *why + ")";
  struct Answer {
    pa_threaded_mainloop* loop;
    std::string source;
  } answer{link.loop(), {}};
  {
    Link::Lock lock(link);
    // wait() gives up the lock so the reply can come in, and returns only when the operation is
    // over; until then `answer` on this stack frame stays valid.
    link.wait(pa_context_get_server_info(
        link.context(),
        +[](pa_context*, const pa_server_info* info, void* out) {
          auto* a = static_cast<Answer*>(out);
          // A null info means that the request failed; the name then stays empty and counts as no
          // source.
          if (info && info->default_source_name) a->source = info->default_source_name;
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &answer));
  }
  const std::string& source = answer.source;
  if (source.empty()) return std::string("the PulseAudio server has no source");
  return std::nullopt;
}

std::shared_ptr<AudioComponent> PulseAudio::remoteIOComponent() {
  // Made on first use and shared by later callers; the units it makes are separate.
  static const auto component = std::make_shared<PulseRemoteIO>();
  return component;
}

// --- PulseAudioOutput

struct PulseAudioOutput::Connection {
  Link link;
  // Owned by the link, so it is gone once the link has been closed.
  pa_stream* stream = nullptr;
  bool playing = false;
};

std::shared_ptr<PulseAudioOutput> PulseAudioOutput::create(const AudioOutputFormat& format) {
  return std::make_shared<PulseAudioOutput>(format);
}

// Waits until the stream is ready or has failed. A failure does not throw: the object stays
// usable, but write() counts its frames as dropped.
PulseAudioOutput::PulseAudioOutput(const AudioOutputFormat& format)
    : format_(format), connection_(std::make_unique<Connection>()) {
  pa_sample_spec sampleFormat;
  sampleFormat.format = PA_SAMPLE_S16LE;
  sampleFormat.rate = static_cast<uint32_t>(std::max(1, format.sampleRate));
  // A channel count of 0 is taken as 1, which the frame sizes below also assume.
  sampleFormat.channels =
      static_cast<uint8_t>(std::clamp(format.channels, 1, int{PA_CHANNELS_MAX}));
  auto& c = *connection_;
  std::optional<std::string> failed = c.link.open("dh speaker");
  if (!failed) {
    Link::Lock lock(c.link);
    std::string why;
    c.stream = c.link.makeStream("speaker", sampleFormat, &why);
    if (!c.stream) {
      failed = why;
    } else {
      pa_buffer_attr attr;
      attr.maxlength = static_cast<uint32_t>(-1);
      // 100 ms of 48000 Hz stereo is 19200 bytes; this decides how far a caller can write ahead.
      attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(100 * PA_USEC_PER_MSEC, &sampleFormat));
      attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
      if (pa_stream_connect_playback(c.stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                     nullptr) < 0) {
        failed = pa_strerror(pa_context_errno(c.link.context()));
      } else {
        failed = c.link.waitReady(c.stream);
      }
    }
    c.playing = !failed;
  }
  if (failed) {
    std::fprintf(stderr, "desktop audio: no PulseAudio speaker (%s): the audio is not played\n",
                 failed->c_str());
    // Closing frees the loop, so afterwards the other methods must test `playing` before they take
    // the lock.
    c.link.close();
  }
}

PulseAudioOutput::~PulseAudioOutput() { connection_->link.close(); }

bool PulseAudioOutput::isPlaying() const {
  // `playing` does not change after construction and is read without the lock; if false, there is
  // no loop left to lock.
  if (!connection_->playing) return false;
  Link::Lock lock(connection_->link);
  return pa_stream_get_state(connection_->stream) == PA_STREAM_READY;
}

size_t PulseAudioOutput::writableFrames() const {
  if (!connection_->playing) return 0;
  Link::Lock lock(connection_->link);
  if (pa_stream_get_state(connection_->stream) != PA_STREAM_READY) return 0;
  const size_t frameBytes = sizeof(int16_t) * static_cast<size_t>(std::max(1, format_.channels));
  const size_t room = pa_stream_writable_size(connection_->stream);
  // PulseAudio reports an error as the largest size_t, which would otherwise look like enormous
  // room.
  return room == static_cast<size_t>(-1) ? 0 : room / frameBytes;
}

// Does not wait for room: what does not fit is dropped and counted. With room for 600 frames, a
// write of 960 queues 600 and drops 360.
void PulseAudioOutput::write(std::span<const int16_t> samples) {
  const size_t channels = static_cast<size_t>(std::max(1, format_.channels));
  // Samples beyond the last whole frame are neither played nor counted.
  const size_t frames = samples.size() / channels;
  if (frames == 0) return;
  size_t taken = 0;
  if (connection_->playing) {
    Link::Lock lock(connection_->link);
    pa_stream* stream = connection_->stream;
    if (pa_stream_get_state(stream) == PA_STREAM_READY) {
      const size_t frameBytes = channels * sizeof(int16_t);
      const size_t room = pa_stream_writable_size(stream);
      if (room != static_cast<size_t>(-1)) taken = std::min(frames, room / frameBytes);
      if (taken > 0) {
        const size_t bytes = taken * frameBytes;
        // Muting writes silence of the same length, so the stream keeps its pace and the frames
        // still count as queued.
        if (muted_.load()) {
          void* buffer = nullptr;
          size_t size = bytes;
          if (pa_stream_begin_write(stream, &buffer, &size) == 0 && buffer) {
            // PulseAudio may offer a buffer of another size. The smaller size is used, cut to
            // whole frames: 1002 bytes at 4 bytes per frame become 1000.
            size = std::min(size, bytes) / frameBytes * frameBytes;
            std::memset(buffer, 0, size);
            pa_stream_write(stream, buffer, size, nullptr, 0, PA_SEEK_RELATIVE);
            taken = size / frameBytes;
          } else {
            taken = 0;
          }
        } else if (pa_stream_write(stream, samples.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) <
                   0) {
          taken = 0;
        }
      }
    }
  }
  queued_.fetch_add(taken);
  dropped_.fetch_add(frames - taken);
}

}  // namespace platform::desktop
