// The readable timeline dh-demo prints: one line per happening, "[seconds] kind  text", with
// the time since the program started. Text is made one line (line breaks shown as "\n"),
// masked for credentials and cut to a readable length.
//
//   DemoTimeline timeline(stdout);
//   timeline.line("event", "DH_CLOUD_LOADING true");   // [  0.012] event     DH_CLOUD_LOADING true
//
// Any thread: lines are written whole, under a lock, and flushed at once.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace dhdemo {

class DemoTimeline {
 public:
  // Texts longer than this many bytes are cut (at a character boundary) and marked.
  static constexpr size_t kMaxText = 300;

  explicit DemoTimeline(std::FILE* out);

  void line(std::string_view kind, std::string_view text);
  double elapsedSeconds() const;

  // `text` on one line, credentials masked, at most kMaxText bytes.
  static std::string readable(std::string_view text);

 private:
  std::FILE* out_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
};

}  // namespace dhdemo
