// The process-wide microphone recorder: drives the platform's RemoteIO audio unit (element 1
// the microphone, element 0 the speaker) and hands every batch of 16 kHz mono 16-bit PCM
// (native byte order) to its delegate as it arrives.
//
// The microphone permission is read once, when sharedInstance() first runs; without it no
// unit is ever created and start/stop only log. The instance and its unit live until the
// process ends (never freed, never disposed).
//
// Threads: startRecorder(), stopRecorder(), destroy() and the init steps from one thread at a
// time (normally the main thread). RecordCallback and PlayCallback run on the audio unit's
// real-time thread, and onRecordCallback is called there: the delegate must return quickly and
// hand work to another thread itself. The delegate is held weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/AudioUnit.h"
#include "platform/Export.h"

namespace tavelin {

class DHKIT_EXPORT DHRecordManagerDelegate {
 public:
  virtual ~DHRecordManagerDelegate() = default;
  // One recorded batch: 2 bytes per frame. On the audio thread.
  virtual void onRecordCallback(std::vector<uint8_t> data) = 0;
};

class DHKIT_EXPORT DHRecordManager {
 public:
  // The one instance, created (exactly once, also under concurrent first calls) with the
  // microphone permission as it is now; builds the unit when access was granted.
  static std::shared_ptr<DHRecordManager> sharedInstance();

  void startRecorder();
  void stopRecorder();
  // Stops recording if it is on; the unit remains, so startRecorder() works again later.
  void destroy();

  // Builds the unit: the five steps below, in order. Called once by sharedInstance().
  void initRemoteIO();
  void initAudioComponent();
  void initBuffer();
  void initFormat();
  void initAudioProperty();
  void initRecordeCallback();
  // Configures the app's shared audio session for 16 kHz mono capture with 8 ms buffers.
  // Nothing calls it by itself.
  void initAudioSession();
  // Plays the microphone back through the speaker. Nothing calls it by itself.
  void initPlayCallback();

  // The unit's callbacks; the context is the instance.
  static platform::OSStatus RecordCallback(void* inRefCon,
                                           platform::AudioUnitRenderActionFlags* ioActionFlags,
                                           const platform::AudioTimeStamp* inTimeStamp,
                                           uint32_t inBusNumber, uint32_t inNumberFrames,
                                           platform::AudioBufferList* ioData);
  static platform::OSStatus PlayCallback(void* inRefCon,
                                         platform::AudioUnitRenderActionFlags* ioActionFlags,
                                         const platform::AudioTimeStamp* inTimeStamp,
                                         uint32_t inBusNumber, uint32_t inNumberFrames,
                                         platform::AudioBufferList* ioData);

  // True after startRecorder(), false after stopRecorder() or destroy(), whatever the unit did.
  bool recording() const { return recording_.load(); }
  void setRecording(bool recording) { recording_.store(recording); }
  std::weak_ptr<DHRecordManagerDelegate> delegate() const { return delegate_.load(); }
  void setDelegate(std::weak_ptr<DHRecordManagerDelegate> delegate) {
    delegate_.store(std::move(delegate));
  }

  // The format the unit delivers and would play: 16 kHz, linear PCM, signed 16-bit, packed,
  // mono.
  static platform::AudioStreamBasicDescription recordFormat();

 private:
  DHRecordManager() = default;
  std::atomic<bool> recording_{false};
  std::atomic<std::weak_ptr<DHRecordManagerDelegate>> delegate_;
};

}  // namespace tavelin
