// Reads lines from a file descriptor (standard input) on a thread of its own and posts each one,
// without its line end, to a run loop; end of input (or a read error) is posted once as well.
//
//   StdinReader reader(0, loop, [](std::string line) { ... }, [] { ... });
//   reader.start();
//   ...
//   reader.stop();   // also done by the destructor
//
// Threads: start() and stop() from the owning thread; the handlers run on the loop's thread.
// A task that was posted but has not run yet keeps its own copy of the handler, so the reader
// may be destroyed before the loop runs it; the handlers must hold whatever they use weakly.
// The descriptor is not closed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/RunLoop.h"

namespace dhdemo {

class StdinReader {
 public:
  using LineHandler = std::function<void(const std::string& line)>;
  using ClosedHandler = std::function<void()>;

  // Lines longer than this are cut and the rest of the line is dropped.
  static constexpr size_t kMaxLine = 64 * 1024;

  StdinReader(int fd, std::shared_ptr<platform::RunLoop> loop, LineHandler onLine,
              ClosedHandler onClosed);
  ~StdinReader();
  StdinReader(const StdinReader&) = delete;
  StdinReader& operator=(const StdinReader&) = delete;

  // False when the wake-up pipe or the thread cannot be made.
  bool start();
  // Wakes the thread and joins it. Idempotent.
  void stop();

 private:
  void readLoop();
  void postLine(std::string line);

  const int fd_;
  std::shared_ptr<platform::RunLoop> loop_;
  LineHandler onLine_;
  ClosedHandler onClosed_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace dhdemo
