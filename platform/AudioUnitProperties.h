// The properties every audio unit backend keeps alike: the stream format of each scope and
// element, whether the microphone and the speaker are on, buffer allocation, and the input and
// render callbacks, with the platform's defaults and its checks of the scope and element.
//
// A backend derives from it, says which formats it takes (supportsFormat), and reads the
// properties under `mutex_` (which may guard state of its own too). Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/AudioUnit.h"

namespace platform {

class AudioUnitProperties : public AudioUnit {
 public:
  static constexpr uint32_t kSpeaker = 0;
  static constexpr uint32_t kMicrophone = 1;

  OSStatus setStreamFormat(AudioUnitScope scope, uint32_t element,
                           const AudioStreamBasicDescription& format) final {
    if (element > 1 || scope == AudioUnitScope::Global) return kAudioUnitErr_InvalidParameter;
    if (!supportsFormat(format)) return kAudioUnitErr_FormatNotSupported;
    std::lock_guard<std::mutex> lock(mutex_);
    formats_[index(scope, element)] = format;
    return kAudioNoErr;
  }

  OSStatus setEnableIO(AudioUnitScope scope, uint32_t element, uint32_t enable) final {
    std::lock_guard<std::mutex> lock(mutex_);
    if (scope == AudioUnitScope::Input && element == kMicrophone) {
      inputEnabled_ = enable != 0;
    } else if (scope == AudioUnitScope::Output && element == kSpeaker) {
      outputEnabled_ = enable != 0;
    } else {
      return kAudioUnitErr_InvalidProperty;
    }
    return kAudioNoErr;
  }

  OSStatus setShouldAllocateBuffer(AudioUnitScope scope, uint32_t element,
                                   uint32_t allocate) final {
    if (element > 1 || scope == AudioUnitScope::Global) return kAudioUnitErr_InvalidParameter;
    std::lock_guard<std::mutex> lock(mutex_);
    allocate_[index(scope, element)] = allocate != 0;
    return kAudioNoErr;
  }

  OSStatus setInputCallback(AudioUnitScope scope, uint32_t element, AURenderCallback callback,
                            void* refCon) final {
    if (scope != AudioUnitScope::Global || element != kMicrophone) {
      return kAudioUnitErr_InvalidProperty;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    input_ = {callback, refCon};
    return kAudioNoErr;
  }

  // The platform accepts global or input scope here.
  OSStatus setRenderCallback(AudioUnitScope, uint32_t element, AURenderCallback callback,
                             void* refCon) final {
    if (element != kSpeaker) return kAudioUnitErr_InvalidProperty;
    std::lock_guard<std::mutex> lock(mutex_);
    render_ = {callback, refCon};
    return kAudioNoErr;
  }

 protected:
  struct Callback {
    AURenderCallback function = nullptr;
    void* refCon = nullptr;
  };

  // Whether the backend can take `format` for a stream.
  virtual bool supportsFormat(const AudioStreamBasicDescription& format) const = 0;

  static size_t index(AudioUnitScope scope, uint32_t element) {
    return (scope == AudioUnitScope::Output ? 2 : 0) + element;
  }

  // The platform's default stream format: 44.1 kHz mono 32-bit float.
  static AudioStreamBasicDescription defaultFormat() {
    AudioStreamBasicDescription f;
    f.mSampleRate = 44100.0;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = 4;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4;
    f.mChannelsPerFrame = 1;
    f.mBitsPerChannel = 32;
    return f;
  }

  std::mutex mutex_;  // the properties below (and whatever the backend adds to them)
  AudioStreamBasicDescription formats_[4] = {defaultFormat(), defaultFormat(), defaultFormat(),
                                             defaultFormat()};
  bool allocate_[4] = {true, true, true, true};
  bool inputEnabled_ = false;  // the platform's default: the microphone is off
  bool outputEnabled_ = true;
  Callback input_;
  Callback render_;
};

}  // namespace platform
