// The Asio context of the sockets that the main loop serves: the main loop runs its ready
// completions between tasks and sleeps in it (RunLoop::setMainIo), so a socket's read or write
// completes on the main thread, with no thread hand-off either way.
//
// Threads: the context's handlers, and the socket code that runs() hands it, run on one thread
// at a time: whoever holds the right to serve it (the main loop while it polls or waits; a
// caller of run() while nobody else does). Work that finds the right taken is posted and runs on
// the serving thread. Ownership: one instance, created on first use and kept for the life of the
// process (pending handlers may hold sockets until then).
//
// A socket its owner has let go must still finish its closing handshake when the main loop is
// not run again (the host app's last view went away). While such sockets are open, a helper
// thread serves the context whenever the main loop does not, in short turns.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/RunLoop.h"

namespace platform::net {

class MainIo final : public LoopIoSource {
 public:
  static MainIo& instance();
  // The same instance as a shared LoopIoSource, for RunLoop::setMainIo().
  static std::shared_ptr<LoopIoSource> source();

  boost::asio::io_context& context() { return ioc_; }

  // Runs `work` now when the calling thread is the one that serves the context (the main loop's)
  // and nobody else holds it, then the completions that are ready (so the I/O it started goes as
  // far as it can without waiting); else posts it to the context.
  template <class F>
  void run(F&& work) {
    bool nested = false;
    if (enterAsServer(nested)) {
      work();
      finishRun(nested);
      return;
    }
    boost::asio::post(ioc_, std::forward<F>(work));
  }

  // A socket its owner let go starts or ends its closing handshake. Any thread.
  void beginBackgroundWork();
  void endBackgroundWork();

  bool poll() override;
  bool waitAndDispatch(std::chrono::steady_clock::time_point deadline) override;
  void wakeUp() override;

 private:
  MainIo();
  // Takes the right to serve the context on this thread. False when another thread holds it.
  // `nested` is set when this thread already held it.
  bool enter(bool& nested);
  void leave(bool nested);
  // enter() on the thread that serves the context (the main loop's) only.
  bool enterAsServer(bool& nested);
  // After run()'s work on the serving thread: runs what it made ready, then leave().
  void finishRun(bool nested);

  // The helper: serves the context while background work is pending and nobody else does.
  void helperLoop();

  boost::asio::io_context ioc_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::atomic<std::thread::id> owner_{};
  // The thread that served the context last: the main loop's.
  std::atomic<std::thread::id> server_{};
  std::mutex helperMutex_;
  std::condition_variable helperWake_;
  int background_ = 0;  // under helperMutex_
  bool helperStarted_ = false;
};

}  // namespace platform::net
