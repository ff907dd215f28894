// The main run loop: posted tasks, delayed tasks and timers, all run on the thread that runs
// the loop. Time comes from the loop's clock: the real steady clock, or a virtual clock that
// moves only when a test calls advance(). Tasks posted from other threads run as they arrive
// under either clock.
//
// The main loop also serves the network backend's I/O (LoopIoSource): it runs ready completions
// between tasks and, with nothing due, sleeps in the I/O wait, which a completion, a post from
// another thread or the next due time ends. Other loops sleep on a condition variable. No loop
// spins while it waits.
//
// Threads: post(), postDelayed(), schedule(), quit() and now() may be called from any thread;
// run(), runFor(), advance(), runUntilIdle() and runUntil() only from the loop's own thread.
// Timers are owned by the loop while they are scheduled; owners keep a std::weak_ptr and call
// invalidate() when they tear down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Export.h"

namespace platform {

using Task = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// A timer only fires while the loop runs in a mode the timer is scheduled for. Timers in
// Common fire in every mode; timers in Default do not fire while the loop is in Tracking
// (the mode a UI toolkit enters while the user drags a scroll view).
enum class RunLoopMode { Default, Common };

class RunLoop;

// The events of another loop that the main thread also serves (a UI toolkit's main context).
// Installed with RunLoop::setExternalEvents(); a run loop running on the thread that installed
// it waits here instead of sleeping, so toolkit events and the kit's tasks share the thread.
class DHKIT_EXPORT ExternalEventSource {
 public:
  virtual ~ExternalEventSource() = default;
  // Dispatches pending events, waiting for one until `deadline` at most. Loop thread.
  virtual void waitAndDispatch(std::chrono::steady_clock::time_point deadline) = 0;
  // Ends a wait in progress (or the next one) early. Any thread.
  virtual void wakeUp() = 0;
};

// I/O that the main loop's own thread serves (the network backend's sockets). The main loop runs
// ready completions between its tasks and waits here instead of sleeping, so a socket's
// completion runs on the main thread with no hand-off to or from an I/O thread. Installed once
// by the network backend with RunLoop::setMainIo(); not served while external events are
// installed (the loop then waits on those; the backend uses a thread of its own).
class DHKIT_EXPORT LoopIoSource {
 public:
  virtual ~LoopIoSource() = default;
  // Runs the completions that are ready now, without waiting. True when any ran.
  virtual bool poll() = 0;
  // Waits until a completion is ready and runs it, until wakeUp() or until `deadline`
  // (TimePoint::max(): no limit). False, at once, when the I/O cannot be served from this thread
  // now; the caller then sleeps some other way.
  virtual bool waitAndDispatch(std::chrono::steady_clock::time_point deadline) = 0;
  // Ends a wait in progress (or the next one) early. Any thread.
  virtual void wakeUp() = 0;
};

class DHKIT_EXPORT Timer {
 public:
  // Stops the timer; it never fires again. Any thread; idempotent.
  void invalidate() { valid_.store(false); }
  bool isValid() const { return valid_.load(); }
  Duration interval() const { return interval_; }
  bool repeats() const { return repeats_; }

 private:
  friend class RunLoop;
  Timer(Duration interval, bool repeats, std::function<void(Timer&)> tick, RunLoopMode mode)
      : interval_(interval), repeats_(repeats), tick_(std::move(tick)), mode_(mode) {}
  Duration interval_;
  bool repeats_;
  std::function<void(Timer&)> tick_;
  RunLoopMode mode_;
  std::atomic<bool> valid_{true};
};

class DHKIT_EXPORT RunLoop : public std::enable_shared_from_this<RunLoop> {
 public:
  enum class ClockKind { Real, Virtual };

  // The thread that creates the loop is its thread until run() is called from another one.
  static std::shared_ptr<RunLoop> create(ClockKind clock = ClockKind::Real);

  // The process-wide main loop. main() creates a real-clock loop on first use when none has
  // been installed; tests install a virtual one with setMain() before creating any view.
  static std::shared_ptr<RunLoop> main();
  static void setMain(std::shared_ptr<RunLoop> loop);

  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Posting never runs the task synchronously, even from the loop's own thread.
  void post(Task task);
  void postDelayed(Duration delay, Task task);
  // A timer that first fires after `interval`; repeating timers fire every `interval` after
  // that (missed ticks are skipped, not bunched). A one-shot timer is invalidated after firing.
  std::shared_ptr<Timer> schedule(Duration interval, bool repeats, std::function<void(Timer&)> tick,
                                  RunLoopMode mode = RunLoopMode::Default);

  TimePoint now() const;
  ClockKind clockKind() const { return clock_; }
  bool isLoopThread() const { return std::this_thread::get_id() == threadId_.load(); }
  // True on the thread of the process-wide main loop.
  static bool isMainThread();

  void setTracking(bool tracking) { tracking_.store(tracking); }

  // Installs the external events that loops running on the calling thread serve while they
  // wait (run(), runFor(), runUntil(); advance() and runUntilIdle() do not wait). Null removes
  // them. Process-wide.
  static void setExternalEvents(std::shared_ptr<ExternalEventSource> source);
  // Installs the I/O the main loop serves (see LoopIoSource). Once, process-wide.
  static void setMainIo(std::shared_ptr<LoopIoSource> io);
  // True when the main loop serves the installed I/O: one is installed and no external events
  // are. Any thread.
  static bool mainServesIo();

  // Real clock: runs until quit(). Virtual clock: runs posted work until quit(), waiting for
  // tasks from other threads; the virtual time does not move.
  void run();
  // Asks run()/runFor()/runUntil() to return after the current task. Any thread.
  void quit();
  // Runs for `d` of loop time (virtual clock: advances it), then returns.
  void runFor(Duration d);

  // Virtual clock: moves time forward by `d`, running every task and timer that falls due, in
  // order of due time, then post order. Real clock: same as runFor().
  void advance(Duration d);
  // Runs every task that is due now; the clock does not move.
  void runUntilIdle();
  // Runs due work (waiting in real time for tasks posted by other threads) until `done`
  // returns true or `realTimeout` of wall time has passed. Returns done(). The virtual clock
  // does not move. For tests that wait on I/O threads; a safety limit, not a timing.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds realTimeout = std::chrono::seconds(20));

  // Number of tasks and live timers waiting (for tests that check nothing is left running).
  size_t pendingCount() const;

 private:
  explicit RunLoop(ClockKind clock);
  struct Item {
    Task task;
    std::shared_ptr<Timer> timer;
  };
  using Key = std::pair<TimePoint, uint64_t>;

  void enqueue(TimePoint due, Item item);
  // Pops and runs one item due at or before `limit`. Returns false when none is due.
  bool runOne(TimePoint limit);
  // Runs the due tasks; with `pollWhenIdle`, also the ready I/O whenever they run out (the loop's
  // waits leave that to the wait, which runs a ready completion at once).
  void runDue(bool pollWhenIdle);
  TimePoint nowLocked() const;

  const ClockKind clock_;
  std::atomic<std::thread::id> threadId_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Key, Item> queue_;
  uint64_t seq_ = 0;
  // The main I/O when this loop serves it from the calling thread, else null.
  LoopIoSource* ioHere() const;
  // Runs the ready I/O completions when this loop serves them. True when any ran.
  bool pollIo();
  // Sleeps with `lock` held on entry and on return until work is posted, quit() is called or the
  // real-time `deadline` (TimePoint::max(): none): on the main I/O when this loop serves it (an
  // I/O completion also ends the sleep), else on wake_.
  void sleepUntil(std::unique_lock<std::mutex>& lock, TimePoint deadline);
  // Set (under mutex_) while the loop sleeps on the main I/O, so an enqueue knows to wake it;
  // ioWoken_ keeps it to one wake per sleep.
  bool ioWaiting_ = false;
  bool ioWoken_ = false;
  // The external events to wait on when running on their thread, else null.
  static std::shared_ptr<ExternalEventSource> externalEventsHere();
  // Waits for work with the lock released: on the external events when there are some
  // (returns true), else not at all (returns false: the caller waits on wake_).
  static bool waitExternally(std::unique_lock<std::mutex>& lock, TimePoint realDeadline);
  TimePoint virtualNow_;
  bool quit_ = false;
  std::atomic<bool> tracking_{false};
};

}  // namespace platform
