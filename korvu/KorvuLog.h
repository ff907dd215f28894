// The library's own log: lines go to the callback installed with
// KorvuRtcRoomApi::injectLogCallBack(), when their level is within the chosen one.
// Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "korvu/KorvuRtcRoomApi.h"

namespace korvu {

enum class KorvuLogLevel : int32_t { Debug = 1, Info = 2, Warning = 3, Error = 4 };

class KorvuLog {
 public:
  static void install(KorvuLogCallback callback, int32_t level);
  static void write(KorvuLogLevel level, const std::string& line);
  static void debug(const std::string& line) { write(KorvuLogLevel::Debug, line); }
  static void info(const std::string& line) { write(KorvuLogLevel::Info, line); }
  static void warn(const std::string& line) { write(KorvuLogLevel::Warning, line); }
  static void error(const std::string& line) { write(KorvuLogLevel::Error, line); }
};

}  // namespace korvu
