#include "core/util/DHLogger.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/util/DHCredentialMask.h"

namespace tavelin {
namespace {

struct Callbacks {
  DHLogger::Callback debug, info, warn, error;
};

std::atomic<int32_t> gLevel{1};
std::atomic<bool> gCallbackLevel{false};
// The logger serves until the process ends: objects destroyed during exit (held by a static,
// or by a task still queued on a run loop) may log, so its state is never destroyed.
// A plain mutex guards the two references (each line copies them out; the callbacks run
// outside it), which the thread sanitizer can follow, unlike the library's atomic shared_ptr.
struct State {
  std::mutex mutex;
  std::shared_ptr<const Callbacks> callbacks;
  std::shared_ptr<const DHLogger::ConsoleSink> sink;

  // Both references at once: one lock per line.
  void get(std::shared_ptr<const Callbacks>& outCallbacks,
           std::shared_ptr<const DHLogger::ConsoleSink>& outSink) {
    std::lock_guard<std::mutex> lock(mutex);
    outCallbacks = callbacks;
    outSink = sink;
  }
  template <typename T>
  void set(std::shared_ptr<const T>& field, std::shared_ptr<const T> value) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      field.swap(value);
    }
    // The old value is released here, outside the lock.
  }
};
State& state() {
  static State* const s = new State();
  return *s;
}

int32_t threshold(DHLogger::Severity s) {
  switch (s) {
    case DHLogger::Severity::Debug:
    case DHLogger::Severity::Info:
      return 1;
    case DHLogger::Severity::Warn:
      return 2;
    case DHLogger::Severity::Error:
      return 3;
  }
  return 3;
}

const char* tagFor(DHLogger::Severity s) {
  switch (s) {
    case DHLogger::Severity::Debug:
      return DHLogger::kDebugTag;
    case DHLogger::Severity::Info:
      return DHLogger::kInfoTag;
    case DHLogger::Severity::Warn:
      return DHLogger::kWarnTag;
    case DHLogger::Severity::Error:
      return DHLogger::kErrorTag;
  }
  return DHLogger::kErrorTag;
}

}  // namespace

void DHLogger::setLevel(int32_t level) { gLevel.store(level); }
int32_t DHLogger::level() { return gLevel.load(); }
int32_t DHLogger::getCallbackLevel() { return gCallbackLevel.load() ? 1 : 4; }

void DHLogger::setLogDelegateWithError(Callback error, Callback warn, Callback info,
                                       Callback debug) {
  state().set(state().callbacks,
              std::make_shared<const Callbacks>(
                  Callbacks{std::move(debug), std::move(info), std::move(warn), std::move(error)}));
  gCallbackLevel.store(true);
}

void DHLogger::setConsoleSink(ConsoleSink sink) {
  state().set(state().sink, sink ? std::make_shared<const ConsoleSink>(std::move(sink)) : nullptr);
}

bool DHLogger::enabled(Severity severity) { return gLevel.load() <= threshold(severity); }

void DHLogger::write(Severity severity, std::string_view fmt, std::span<const FormatArg> args) {
  const std::string tag = tagFor(severity);
  // One buffer for the whole line, with room for the line end: "<tag>-<message>".
  std::string line;
  line.reserve(tag.size() + 1 + formattedSizeHint(fmt, args) + 1);
  line += tag;
  line += '-';
  const size_t start = line.size();
  formatArgsInto(line, fmt, args);
  DHCredentialMask::apply(line, start);
  std::shared_ptr<const Callbacks> callbacks;
  std::shared_ptr<const ConsoleSink> sink;
  state().get(callbacks, sink);
  if (callbacks) {
    const Callback* slot = nullptr;
    switch (severity) {
      case Severity::Debug:
        slot = &callbacks->debug;
        break;
      case Severity::Info:
        slot = &callbacks->info;
        break;
      case Severity::Warn:
        slot = &callbacks->warn;
        break;
      case Severity::Error:
        slot = &callbacks->error;
        break;
    }
    if (slot && *slot) (*slot)(tag, line.substr(start));
  }
  if (sink) {
    (*sink)(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tavelin
