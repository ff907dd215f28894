#if defined(__SANITIZE_THREAD__)
// Asio uses std::atomic_thread_fence, which ThreadSanitizer does not model; GCC warns about
// every use in the headers.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "platform/net/MainIo.h"

#include <pthread.h>

#include <boost/asio/post.hpp>

namespace platform::net {

namespace asio = boost::asio;

MainIo& MainIo::instance() {
  static MainIo* const io = new MainIo();
  return *io;
}

std::shared_ptr<LoopIoSource> MainIo::source() {
  // Never released: the instance outlives every loop and socket.
  return std::shared_ptr<LoopIoSource>(&instance(), [](LoopIoSource*) {});
}

// The work guard keeps the context from running out of work, so a wait blocks until a
// completion, a wake-up or its deadline instead of returning at once.
MainIo::MainIo() : guard_(asio::make_work_guard(ioc_)) {}

bool MainIo::enter(bool& nested) {
  const auto me = std::this_thread::get_id();
  nested = owner_.load(std::memory_order_acquire) == me;
  if (nested) return true;
  std::thread::id none;
  return owner_.compare_exchange_strong(none, me, std::memory_order_acquire);
}

void MainIo::leave(bool nested) {
  if (!nested) owner_.store(std::thread::id(), std::memory_order_release);
}

bool MainIo::enterAsServer(bool& nested) {
  return server_.load(std::memory_order_relaxed) == std::this_thread::get_id() && enter(nested);
}

void MainIo::finishRun(bool nested) {
  // Carry what the work started as far as it goes without waiting: a frame queued behind another
  // goes out now, and a close frame reaches the peer even when the loop is not run again.
  if (!nested) ioc_.poll();
  leave(nested);
}

bool MainIo::poll() {
  bool nested = false;
  if (!enter(nested)) return false;
  server_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  const bool ran = ioc_.poll() > 0;
  leave(nested);
  return ran;
}

bool MainIo::waitAndDispatch(std::chrono::steady_clock::time_point deadline) {
  bool nested = false;
  if (!enter(nested)) return false;
  server_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // One completion (or a wake-up) ends the wait; the loop polls for the rest in its next turn.
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    ioc_.run_one();
  } else {
    ioc_.run_one_until(deadline);
  }
  leave(nested);
  return true;
}

void MainIo::beginBackgroundWork() {
  {
    std::lock_guard<std::mutex> lock(helperMutex_);
    ++background_;
    if (!helperStarted_) {
      helperStarted_ = true;
      // Kept for the life of the process, like the context.
      std::thread([this] { helperLoop(); }).detach();
    }
  }
  helperWake_.notify_all();
}

void MainIo::endBackgroundWork() {
  std::lock_guard<std::mutex> lock(helperMutex_);
  --background_;
}

void MainIo::helperLoop() {
  pthread_setname_np(pthread_self(), "dh-ws-closing");
  // A turn: long enough that the helper is not busy, short enough that a main loop that wants
  // the context back (its wait falls back to short sleeps meanwhile) gets it soon.
  constexpr auto kTurn = std::chrono::milliseconds(10);
  std::unique_lock<std::mutex> lock(helperMutex_);
  for (;;) {
    helperWake_.wait(lock, [this] { return background_ > 0; });
    lock.unlock();
    bool nested = false;
    if (enter(nested)) {
      ioc_.run_one_for(kTurn);
      ioc_.poll();
      leave(nested);
    } else {
      // The main loop serves the context now; look again after a turn.
      std::this_thread::sleep_for(kTurn);
    }
    lock.lock();
  }
}

void MainIo::wakeUp() {
  asio::post(ioc_, [] {});
}

}  // namespace platform::net
