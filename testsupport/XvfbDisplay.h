// An X display for tests that open windows: an Xvfb server of the test process's own, started
// on first use on a free display number (-displayfd) without TCP, with DISPLAY pointed at it.
// The server ends with the test process (parent-death signal), never before it, so nothing
// connected to it sees the display go away while the process runs.
//
//   if (auto why = testsupport::XvfbDisplay::ensure(); !why.empty()) GTEST_SKIP() << why;
//
// Main thread, before GTK opens a display. The server lives for the rest of the process.
#pragma once

#include <string>

namespace testsupport {

class XvfbDisplay {
 public:
  // Empty when DISPLAY names a running server of ours; otherwise why there is none (Xvfb not
  // installed, or it did not start). The answer of the first call stands.
  static std::string ensure();
};

}  // namespace testsupport
