// What the user asked of the media (muted, subscribed, publishing), kept so that the RTC view
// can apply it again whenever the room is joined anew. One status object is shared by the whole
// process (shareStatus); an RTC view keeps the object it took at creation for its whole life.
//
// Threads: the fields are written on the main thread and read on the RTC library's callback
// threads, so each one is atomic. shareStatus() and resetStatus() may be called from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "core/util/DHObject.h"
#include "platform/Export.h"

namespace tavelin {

class DHKIT_EXPORT RtcStatus : public DHModel<RtcStatus> {
 public:
  std::atomic<bool> mute{true};              // the local microphone is muted
  std::atomic<bool> subscribeAudio{true};    // the remote audio is played
  std::atomic<bool> subscribeStream{true};   // the digital human's stream is wanted
  std::atomic<bool> speakLoud{true};         // sound goes to the loudspeaker
  std::atomic<bool> connecting{false};       // a room login is being prepared
  std::atomic<bool> enableSubscribe{false};  // a user joined the room: streams may be subscribed
  std::atomic<bool> audioPublish{false};     // the local microphone is published
  std::atomic<bool> videoPublish{false};     // the local camera is published

  static const DHFields& declaredFields();

  // The process-wide status, created with the values above on first use (once, even when
  // several threads ask at the same time).
  static std::shared_ptr<RtcStatus> shareStatus();
  // Drops the process-wide status; the next shareStatus() creates a fresh one. Views created
  // before keep the old object.
  static void resetStatus();
};

}  // namespace tavelin
