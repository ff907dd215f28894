// Listener of the microphone audio the room records, while the settings' isExportAudioRecord is
// on. Held weakly. Called on the room's audio thread, about every 20 ms; `data` is valid only for
// the duration of the call.
#pragma once

#include <cstdint>
#include <span>

#include "platform/Export.h"

namespace korvu {

// The `type` of onAudioRecord().
enum KorvuAudioRecordType : uint32_t {
  KORVU_AUDIO_RECORD_PCM = 0,  // interleaved signed little-endian PCM
};

class DHKIT_EXPORT KorvuRtcApiAudioRecordDelegate {
 public:
  virtual ~KorvuRtcApiAudioRecordDelegate() = default;
  virtual void onAudioRecord(std::span<const uint8_t> /*data*/, int32_t /*sampleRate*/,
                             int32_t /*numOfChannels*/, int32_t /*bitDepth*/, uint32_t /*type*/) {}
};

}  // namespace korvu
