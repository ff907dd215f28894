// The headless platform backend: web views that fetch pages but run no script and draw
// nothing, a synthetic camera and microphone, app metadata kept in memory. It registers itself
// under the name "headless" when the platform library loads, and is the default backend.
//
// Any thread.
#pragma once

#include "platform/Backend.h"

namespace platform::headless {

class HeadlessBackend {
 public:
  static BackendInfo info();
};

}  // namespace platform::headless
