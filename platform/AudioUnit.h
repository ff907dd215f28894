// The platform's audio units: find an I/O unit by its component description, set its
// properties per scope and element (stream format, enable-I/O, should-allocate-buffer, input
// and render callbacks, each a plain function with a context), render input frames into a
// caller's buffer list, start and stop it.
//
// An I/O unit has two elements: element 1 is the microphone (its output scope is what the
// microphone delivers to the app), element 0 the speaker (its input scope is what the app
// supplies to the speaker). Callbacks run on the unit's own real-time audio thread; they must
// not block. A started unit stops when it is stopped or destroyed.
//
// Threads: property setters, start() and stop() from any one thread at a time; render() only
// from inside the unit's own callbacks. Ownership: newInstance() hands the caller a shared
// handle; the unit lives as long as someone holds it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Export.h"

namespace platform {

using OSStatus = int32_t;
constexpr OSStatus kAudioNoErr = 0;
constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
constexpr OSStatus kAudioUnitErr_NoConnection = -10876;

// Four-character codes, as the platform writes them ('auou').
constexpr uint32_t fourCharCode(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}
constexpr uint32_t kAudioUnitType_Output = fourCharCode("auou");
constexpr uint32_t kAudioUnitSubType_RemoteIO = fourCharCode("rioc");
constexpr uint32_t kAudioUnitManufacturer_Apple = fourCharCode("appl");

struct DHKIT_EXPORT AudioComponentDescription {
  uint32_t componentType = 0;
  uint32_t componentSubType = 0;
  uint32_t componentManufacturer = 0;
  uint32_t componentFlags = 0;
  uint32_t componentFlagsMask = 0;
};

constexpr uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");
constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;

struct DHKIT_EXPORT AudioStreamBasicDescription {
  double mSampleRate = 0;
  uint32_t mFormatID = 0;
  uint32_t mFormatFlags = 0;
  uint32_t mBytesPerPacket = 0;
  uint32_t mFramesPerPacket = 0;
  uint32_t mBytesPerFrame = 0;
  uint32_t mChannelsPerFrame = 0;
  uint32_t mBitsPerChannel = 0;
  uint32_t mReserved = 0;
  bool operator==(const AudioStreamBasicDescription&) const = default;
};

struct DHKIT_EXPORT AudioBuffer {
  uint32_t mNumberChannels = 0;
  uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

// One or more buffers; the kit's callers use exactly one.
struct DHKIT_EXPORT AudioBufferList {
  uint32_t mNumberBuffers = 0;
  AudioBuffer mBuffers[1];
};

struct DHKIT_EXPORT AudioTimeStamp {
  double mSampleTime = 0;  // frames since the unit started
  uint64_t mHostTime = 0;  // steady-clock nanoseconds when the first frame was captured
};

using AudioUnitRenderActionFlags = uint32_t;

// Called on the unit's audio thread. ioData is null for input callbacks (the callback renders
// the frames itself) and the buffers to fill for render callbacks.
using AURenderCallback = OSStatus (*)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                      const AudioTimeStamp* inTimeStamp, uint32_t inBusNumber,
                                      uint32_t inNumberFrames, AudioBufferList* ioData);

enum class AudioUnitScope { Global, Input, Output };

class DHKIT_EXPORT AudioUnit {
 public:
  virtual ~AudioUnit() = default;

  virtual OSStatus setStreamFormat(AudioUnitScope scope, uint32_t element,
                                   const AudioStreamBasicDescription& format) = 0;
  virtual OSStatus setEnableIO(AudioUnitScope scope, uint32_t element, uint32_t enable) = 0;
  // 0 tells the unit that the app renders into buffers of its own.
  virtual OSStatus setShouldAllocateBuffer(AudioUnitScope scope, uint32_t element,
                                           uint32_t allocate) = 0;
  // Called when microphone frames are ready (element 1).
  virtual OSStatus setInputCallback(AudioUnitScope scope, uint32_t element,
                                    AURenderCallback callback, void* refCon) = 0;
  // Called when the speaker wants frames (element 0).
  virtual OSStatus setRenderCallback(AudioUnitScope scope, uint32_t element,
                                     AURenderCallback callback, void* refCon) = 0;

  // Renders `frames` frames of element `bus` into ioData's buffers, setting each buffer's byte
  // size to what was written. Only from inside one of the unit's callbacks.
  virtual OSStatus render(AudioUnitRenderActionFlags* ioActionFlags,
                          const AudioTimeStamp* inTimeStamp, uint32_t bus, uint32_t frames,
                          AudioBufferList* ioData) = 0;

  virtual OSStatus start() = 0;
  // Returns after the last callback has finished; none follows.
  virtual OSStatus stop() = 0;
};

// A kind of audio unit that a backend offers.
class DHKIT_EXPORT AudioComponent {
 public:
  virtual ~AudioComponent() = default;
  virtual AudioComponentDescription description() const = 0;
  virtual std::shared_ptr<AudioUnit> newInstance() = 0;

  // The first registered component after `after` (null: from the start) whose type, subtype
  // and manufacturer match (a zero field matches anything) and whose flags match under the
  // flags mask; null when there is none. Any thread. The headless backend's components are
  // registered when nothing else has been.
  static std::shared_ptr<AudioComponent> findNext(const std::shared_ptr<AudioComponent>& after,
                                                  const AudioComponentDescription& desc);
  // Adds a backend's component. Any thread.
  static void registerComponent(std::shared_ptr<AudioComponent> component);
};

}  // namespace platform
