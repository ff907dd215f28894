/*
 * Imitates a RemoteIO audio unit with a thread per running unit that calls the app's callbacks at
 * a steady pace. On each tick the input callback is told that frames are ready and fetches them by
 * calling render(), which computes a sine tone; then the output callback fills a speaker buffer
 * whose frames are counted and whose samples are dropped. Formats, callbacks and enable flags are
 * read under mutex_, which is released around the callbacks. The microphone settings and counters
 * are shared by the whole process, and a unit copies the settings when it starts.
 */
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/AudioUnitProperties.h"
#include "platform/headless/HeadlessAudio.h"

namespace platform::headless {
namespace {

std::mutex gMicMutex;
HeadlessMicrophone gMic;
std::atomic<int> gUnitsCreated{0};
std::atomic<int> gRunningUnits{0};
std::atomic<uint64_t> gSpeakerFrames{0};

// The phase comes from the absolute sample index, so blocks rendered one after another join
// without a jump. At 1000 Hz and a rate of 48000, index 12 is a quarter turn and gives the full
// amplitude.
int16_t tone(uint64_t index, double sampleRate, const HeadlessMicrophone& mic) {
  const double phase = 2.0 * std::numbers::pi * mic.toneHz * static_cast<double>(index) /
                       (sampleRate > 0 ? sampleRate : 1.0);
  const double v = std::round(mic.amplitude * std::sin(phase));
  // Clamped before the cast, because converting an out-of-range double to int16_t is undefined; an
  // amplitude of 40000 peaks at 32767.
  return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
}

bool supported(const AudioStreamBasicDescription& f) {
  if (f.mFormatID != kAudioFormatLinearPCM || f.mSampleRate <= 0 || f.mChannelsPerFrame == 0 ||
      f.mFramesPerPacket != 1 || (f.mFormatFlags & kAudioFormatFlagIsBigEndian) ||
      !(f.mFormatFlags & kAudioFormatFlagIsPacked)) {
    return false;
  }
  const bool isFloat = f.mFormatFlags & kAudioFormatFlagIsFloat;
  const uint32_t bits = isFloat ? 32 : 16;
  if (!isFloat && !(f.mFormatFlags & kAudioFormatFlagIsSignedInteger)) return false;
  // Channels must be interleaved: 16-bit stereo needs 2 * 2 = 4 bytes per frame, float stereo 4 *
  // 2 = 8. render() relies on this when it computes sample offsets.
  return f.mBitsPerChannel == bits && f.mBytesPerFrame == bits / 8 * f.mChannelsPerFrame &&
         f.mBytesPerPacket == f.mBytesPerFrame;
}

class HeadlessAudioUnit final : public AudioUnitProperties {
 public:
  HeadlessAudioUnit() { gUnitsCreated.fetch_add(1); }
  // Must not be destroyed from inside one of its own callbacks.
  ~HeadlessAudioUnit() override { stop(); }

  OSStatus render(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                  uint32_t bus, uint32_t frames, AudioBufferList* ioData) override {
    (void)ioActionFlags;
    // Only a callback running on the unit's own thread gets past this, which is why mic_ and own_
    // are used below without a lock. While the unit is stopped the stored id is the empty one,
    // which matches no running thread.
    if (std::this_thread::get_id() != audioThreadId_.load()) {
      return kAudioUnitErr_CannotDoInCurrentContext;
    }
    if (bus != kMicrophone || !inTimeStamp || !ioData || ioData->mNumberBuffers < 1) {
      return kAudioUnitErr_InvalidParameter;
    }
    AudioStreamBasicDescription format;
    bool allocate;
    bool enabled;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      format = formats_[index(AudioUnitScope::Output, kMicrophone)];
      allocate = allocate_[index(AudioUnitScope::Output, kMicrophone)];
      enabled = inputEnabled_;
    }
    if (!enabled) return kAudioUnitErr_NoConnection;
    AudioBuffer& buffer = ioData->mBuffers[0];
    const uint64_t needed = uint64_t{frames} * format.mBytesPerFrame;
    if (!buffer.mData) {
      // Only a unit that allocates its own buffers may be handed none.
      if (!allocate || needed > own_.size()) return kAudioUnitErr_InvalidParameter;
      buffer.mData = own_.data();
    } else if (buffer.mDataByteSize < needed) {
      return kAudioUnitErr_InvalidParameter;
    }
    // The time stamp selects the place in the tone, so rendering the same stamp again gives the
    // same samples.
    const auto start = static_cast<uint64_t>(inTimeStamp->mSampleTime);
    const bool isFloat = format.mFormatFlags & kAudioFormatFlagIsFloat;
    const uint32_t channels = format.mChannelsPerFrame;
    for (uint32_t i = 0; i < frames; ++i) {
      const int16_t v = tone(start + i, format.mSampleRate, mic_);
      for (uint32_t c = 0; c < channels; ++c) {
        const size_t at = size_t{i} * channels + c;
        if (isFloat) {
          // Scales to the range -1 to just under 1: 16384 becomes 0.5 and -32768 becomes -1.
          const float f = static_cast<float>(v) / 32768.0f;
          std::memcpy(static_cast<char*>(buffer.mData) + at * 4, &f, 4);
        } else {
          std::memcpy(static_cast<char*>(buffer.mData) + at * 2, &v, 2);
        }
      }
    }
    // Shrinks the size to what was written. A caller that reuses the list must restore it before
    // asking for more: after 480 mono 16-bit frames it reads 960, and 512 frames (1024 bytes)
    // would then be refused.
    buffer.mDataByteSize = static_cast<uint32_t>(needed);
    buffer.mNumberChannels = channels;
    return kAudioNoErr;
  }

  OSStatus start() override {
    std::lock_guard<std::mutex> control(controlMutex_);
    if (thread_.joinable()) return kAudioNoErr;  // already running
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Left true by an earlier stop(); without the reset the new thread would leave its loop
      // before the first tick.
      stopping_ = false;
    }
    const HeadlessMicrophone mic = HeadlessAudio::microphone();
    gRunningUnits.fetch_add(1);
    thread_ = std::thread([this, mic] { run(mic); });
    return kAudioNoErr;
  }

  OSStatus stop() override {
    std::lock_guard<std::mutex> control(controlMutex_);
    if (!thread_.joinable()) return kAudioNoErr;
    // A callback cannot stop its own unit, since the thread would wait for itself in join().
    if (std::this_thread::get_id() == thread_.get_id()) {
      return kAudioUnitErr_CannotDoInCurrentContext;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex that the audio thread's wait uses, so the wake-up cannot fall between
      // its check of the flag and its going to sleep. Once join() returns, no callback of this
      // unit is running.
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    gRunningUnits.fetch_sub(1);
    return kAudioNoErr;
  }

 private:
  bool supportsFormat(const AudioStreamBasicDescription& format) const override {
    return supported(format);
  }

  // The unit's real-time thread: one tick of `framesPerCallback` frames every `period`.
  void run(HeadlessMicrophone mic) {
    pthread_setname_np(pthread_self(), "HeadlessAudioIO");
    // Stored by the thread itself, before any callback, because thread_ may not be assigned yet in
    // start() when the first tick runs.
    audioThreadId_.store(std::this_thread::get_id());
    mic_ = mic;
    // Room for 64 bytes per frame of one tick: 480 frames give 30720 bytes, while float stereo
    // needs 3840.
    own_.assign(size_t{mic.framesPerCallback} * 64, 0);
    std::vector<char> speaker;
    double sampleTime = 0;
    auto due = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      // Copied afresh on each tick, so a callback or enable change takes effect on the next one. A
      // disabled side gets an empty callback and is skipped.
      const Callback input = inputEnabled_ ? input_ : Callback{};
      const Callback output = outputEnabled_ ? render_ : Callback{};
      const AudioStreamBasicDescription speakerFormat =
          formats_[index(AudioUnitScope::Input, kSpeaker)];
      // Must be released before the callbacks: render() locks the same non-recursive mutex from
      // this thread.
      lock.unlock();

      const auto captured = std::chrono::steady_clock::now();
      AudioTimeStamp stamp;
      stamp.mSampleTime = sampleTime;
      stamp.mHostTime = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(captured.time_since_epoch())
              .count());
      if (input.function) {
        AudioUnitRenderActionFlags flags = 0;
        input.function(input.refCon, &flags, &stamp, kMicrophone, mic.framesPerCallback, nullptr);
      }
      if (output.function) {
        const size_t bytes = size_t{mic.framesPerCallback} * speakerFormat.mBytesPerFrame;
        // Cleared on each tick, so a callback that writes nothing leaves silence and not the
        // previous block.
        speaker.assign(bytes, 0);
        AudioBufferList list;
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = speakerFormat.mChannelsPerFrame;
        list.mBuffers[0].mDataByteSize = static_cast<uint32_t>(bytes);
        list.mBuffers[0].mData = speaker.data();
        AudioUnitRenderActionFlags flags = 0;
        output.function(output.refCon, &flags, &stamp, kSpeaker, mic.framesPerCallback, &list);
        gSpeakerFrames.fetch_add(mic.framesPerCallback);
      }
      sampleTime += mic.framesPerCallback;
      due += mic.period;

      lock.lock();
      // The hardware clock of this backend is real time; a late tick is not made up twice.
      if (wake_.wait_until(lock, due, [this] { return stopping_; })) break;
      const auto now = std::chrono::steady_clock::now();
      // With a 10 ms period, waking 4 ms late keeps the old schedule and the next wait is shorter.
      // Waking 25 ms late restarts the schedule from now; the missed ticks are dropped and
      // sampleTime does not advance for them.
      if (now - due > mic.period) due = now;
    }
    // Thread ids can be reused after a thread ends, so a stale one could let an unrelated thread
    // into render().
    audioThreadId_.store(std::thread::id());
  }

  std::mutex controlMutex_;  // start/stop
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  std::atomic<std::thread::id> audioThreadId_{};
  HeadlessMicrophone mic_;  // audio thread only
  std::vector<char> own_;   // audio thread only
};

class HeadlessRemoteIO final : public AudioComponent {
 public:
  AudioComponentDescription description() const override {
    return {kAudioUnitType_Output, kAudioUnitSubType_RemoteIO, kAudioUnitManufacturer_Apple, 0, 0};
  }
  std::shared_ptr<AudioUnit> newInstance() override {
    return std::make_shared<HeadlessAudioUnit>();
  }
};

}  // namespace

void HeadlessAudio::setMicrophone(const HeadlessMicrophone& microphone) {
  std::lock_guard<std::mutex> lock(gMicMutex);
  gMic = microphone;
  // With 0 frames per tick sampleTime would stand still and own_ would be empty.
  if (gMic.framesPerCallback == 0) gMic.framesPerCallback = 1;
}

HeadlessMicrophone HeadlessAudio::microphone() {
  std::lock_guard<std::mutex> lock(gMicMutex);
  return gMic;
}

// Uses the settings in force now. They match what a running unit renders only if the microphone
// has not been changed since that unit started.
int16_t HeadlessAudio::toneSample(uint64_t index, double sampleRate) {
  return tone(index, sampleRate, microphone());
}

std::shared_ptr<AudioComponent> HeadlessAudio::remoteIOComponent() {
  static const auto component = std::make_shared<HeadlessRemoteIO>();
  return component;
}

int HeadlessAudio::unitsCreated() { return gUnitsCreated.load(); }
int HeadlessAudio::runningUnits() { return gRunningUnits.load(); }
uint64_t HeadlessAudio::speakerFrames() { return gSpeakerFrames.load(); }

}  // namespace platform::headless
