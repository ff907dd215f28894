// The engine configuration of a room object. The caller fills the fields and hands the object to
// KorvuRtcRoomApi::setParamSettings() once per parameter type; the room copies the field(s) of
// that type at the call, so later changes take effect only with another setParamSettings().
//
// Plain data; written and read on the caller's thread. Applications may derive from it.
#pragma once

#include <cstdint>

#include "platform/Export.h"

namespace korvu {

// The parameter types of setParamSettings(): which field(s) a call applies.
enum RtcParamType : int32_t {
  RTC_PARAM_MEDIA = 0,                 // hasAudio and hasVideo
  RTC_PARAM_VIDEO_FPS = 4,             // videoFps
  RTC_PARAM_AUTO_PUBLISH = 9,          // isAutoPublish
  RTC_PARAM_AUTO_SUBSCRIBE = 10,       // isAutoSubscribe
  RTC_PARAM_EXTERNAL_CAPTURER = 15,    // isEnableExternalCapturer
  RTC_PARAM_THREAD_OPTIMIZE = 17,      // enableThreadOptimize
  RTC_PARAM_AUDIO_MIX = 18,            // disableAudioMixWithOthers
  RTC_PARAM_AUDIO_SAMPLE_RATE = 29,    // audioSampleRate
  RTC_PARAM_EXPORT_AUDIO_RECORD = 31,  // isExportAudioRecord
  RTC_PARAM_MULTI_STREAM = 41,         // enableMultiStream
};

class DHKIT_EXPORT RtcParameterSettings {
 public:
  virtual ~RtcParameterSettings() = default;

  bool hasAudio = false;
  bool hasVideo = false;
  bool isAutoPublish = false;
  bool isAutoSubscribe = false;
  bool enableThreadOptimize = false;
  bool enableMultiStream = false;
  bool disableAudioMixWithOthers = false;
  // Camera frames come from the application's KorvuVideoCaptureFactory instead of the engine's
  // own camera.
  bool isEnableExternalCapturer = false;
  // Recorded microphone audio is handed to the KorvuRtcApiAudioRecordDelegate.
  bool isExportAudioRecord = false;
  int32_t videoFps = 15;
  int32_t audioSampleRate = 16000;
};

}  // namespace korvu
