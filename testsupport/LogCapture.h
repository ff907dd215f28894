// Captures every console log line while alive (and keeps them off standard error).
// Thread-safe; nests badly, so use one per test.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/DHLogger.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // True when some line equals `line` exactly.
  bool has(std::string_view line) const;
  // True when some line contains `part`.
  bool contains(std::string_view part) const;
  size_t count(std::string_view line) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
