// The one log facility of the kit. Class-level only; all state is process-wide.
//
// A message at one of four severities is filtered by the process-wide level, formatted (see
// DHFormat.h for the conversions), masked (DHCredentialMask), handed to the host app's
// callback for that severity when one is installed, and written as one console line
// "<tag>-<message>". Level 1 (the default), 0 and negative levels write everything; 2 writes
// warnings and errors; 3 errors only; 4 and above nothing.
//
// Any thread. Callbacks run synchronously on the logging thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/util/DHFormat.h"
#include "platform/Export.h"

namespace tavelin {

class DHKIT_EXPORT DHLogger {
 public:
  // Receives the severity tag and the formatted message (without the tag).
  using Callback = std::function<void(const std::string& tag, const std::string& message)>;
  // Receives each finished console line. The default writes to standard error.
  using ConsoleSink = std::function<void(std::string_view line)>;

  static constexpr const char* kDebugTag = "KORVU-DH-DEBUG";
  static constexpr const char* kInfoTag = "KORVU-DH-LOG";
  static constexpr const char* kWarnTag = "KORVU-DH-WARN";
  static constexpr const char* kErrorTag = "KORVU-DH-ERROR";

  static void setLevel(int32_t level);
  static int32_t level();
  // 1 once callbacks have been installed (even four absent ones), otherwise 4.
  static int32_t getCallbackLevel();
  // Installs the four callbacks (each may be empty), replacing the previous set.
  static void setLogDelegateWithError(Callback error, Callback warn, Callback info, Callback debug);
  // Replaces the console sink; an empty sink restores standard error.
  static void setConsoleSink(ConsoleSink sink);

  // A line below the level costs the level check alone: nothing is formatted or masked.
  template <typename... Args>
  static void debug(std::string_view fmt, const Args&... args) {
    if (enabled(Severity::Debug)) emit(Severity::Debug, fmt, args...);
  }
  template <typename... Args>
  static void log(std::string_view fmt, const Args&... args) {
    if (enabled(Severity::Info)) emit(Severity::Info, fmt, args...);
  }
  template <typename... Args>
  static void warn(std::string_view fmt, const Args&... args) {
    if (enabled(Severity::Warn)) emit(Severity::Warn, fmt, args...);
  }
  template <typename... Args>
  static void error(std::string_view fmt, const Args&... args) {
    if (enabled(Severity::Error)) emit(Severity::Error, fmt, args...);
  }

  enum class Severity { Debug, Info, Warn, Error };
  static bool enabled(Severity severity);

 private:
  // The arguments' text is referred to, not copied: the line is formatted straight behind its
  // tag into the one buffer that is then masked in place and written.
  template <typename... Args>
  static void emit(Severity severity, std::string_view fmt, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      write(severity, fmt, {});
    } else {
      const FormatArg list[] = {detail::viewArg(args)...};
      write(severity, fmt, list);
    }
  }
  static void write(Severity severity, std::string_view fmt, std::span<const FormatArg> args);
};

}  // namespace tavelin
