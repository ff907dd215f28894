#include "platform/RunLoop.h"

namespace platform {
namespace {

std::mutex gMainMutex;
// The main loop stays until the process ends: tasks still queued at exit hold objects whose
// destructors may reach for the loop, the logger or other process-wide state.
std::shared_ptr<RunLoop>& gMain = *new std::shared_ptr<RunLoop>();

struct External {
  std::mutex mutex;
  std::shared_ptr<ExternalEventSource> source;
  std::thread::id thread;
};
External& external() {
  static External* const e = new External();
  return *e;
}
// Set while external events are installed: posting then also wakes them.
std::atomic<bool> gHasExternal{false};

// The loop that gMain holds, for the checks of ioHere() that must not take gMainMutex.
std::atomic<RunLoop*> gMainRaw{nullptr};
// The main I/O: installed once and kept for the life of the process.
std::atomic<LoopIoSource*> gMainIo{nullptr};

}  // namespace

std::shared_ptr<RunLoop> RunLoop::create(ClockKind clock) {
  return std::shared_ptr<RunLoop>(new RunLoop(clock));
}

std::shared_ptr<RunLoop> RunLoop::main() {
  std::lock_guard<std::mutex> lock(gMainMutex);
  if (!gMain) {
    gMain = create(ClockKind::Real);
    gMainRaw.store(gMain.get());
  }
  return gMain;
}

void RunLoop::setMain(std::shared_ptr<RunLoop> loop) {
  // The previous loop may be released here; its queued tasks' destructors may ask for the main
  // loop, so they run outside the lock.
  std::shared_ptr<RunLoop> previous;
  std::lock_guard<std::mutex> lock(gMainMutex);
  previous.swap(gMain);
  gMain = std::move(loop);
  gMainRaw.store(gMain.get());
}

void RunLoop::setMainIo(std::shared_ptr<LoopIoSource> io) {
  static std::mutex mutex;
  static std::shared_ptr<LoopIoSource>* const kept = new std::shared_ptr<LoopIoSource>();
  std::lock_guard<std::mutex> lock(mutex);
  if (*kept) return;  // a source in use is never replaced under its sockets
  *kept = std::move(io);
  gMainIo.store(kept->get());
}

bool RunLoop::mainServesIo() { return gMainIo.load() != nullptr && !gHasExternal.load(); }

LoopIoSource* RunLoop::ioHere() const {
  LoopIoSource* io = gMainIo.load();
  if (!io || gHasExternal.load() || gMainRaw.load() != this || !isLoopThread()) return nullptr;
  return io;
}

bool RunLoop::pollIo() {
  LoopIoSource* io = ioHere();
  return io && io->poll();
}

void RunLoop::sleepUntil(std::unique_lock<std::mutex>& lock, TimePoint deadline) {
  if (LoopIoSource* io = ioHere()) {
    ioWaiting_ = true;
    ioWoken_ = false;
    lock.unlock();
    const bool waited = io->waitAndDispatch(deadline);
    lock.lock();
    ioWaiting_ = false;
    if (waited) return;
    // Another thread serves the I/O for a moment (its completions post here): sleep briefly,
    // then take it back.
    const TimePoint soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    if (deadline > soon) deadline = soon;
  }
  if (deadline == TimePoint::max()) {
    wake_.wait(lock);
  } else {
    wake_.wait_until(lock, deadline);
  }
}

bool RunLoop::isMainThread() {
  std::shared_ptr<RunLoop> loop;
  {
    std::lock_guard<std::mutex> lock(gMainMutex);
    loop = gMain;
  }
  return loop ? loop->isLoopThread() : true;
}

void RunLoop::setExternalEvents(std::shared_ptr<ExternalEventSource> source) {
  auto& e = external();
  std::shared_ptr<ExternalEventSource> previous;
  std::lock_guard<std::mutex> lock(e.mutex);
  previous.swap(e.source);
  e.source = std::move(source);
  e.thread = std::this_thread::get_id();
  gHasExternal.store(e.source != nullptr);
}

std::shared_ptr<ExternalEventSource> RunLoop::externalEventsHere() {
  if (!gHasExternal.load()) return nullptr;
  auto& e = external();
  std::lock_guard<std::mutex> lock(e.mutex);
  return e.thread == std::this_thread::get_id() ? e.source : nullptr;
}

bool RunLoop::waitExternally(std::unique_lock<std::mutex>& lock, TimePoint realDeadline) {
  auto source = externalEventsHere();
  if (!source) return false;
  lock.unlock();
  source->waitAndDispatch(realDeadline);
  lock.lock();
  return true;
}

RunLoop::RunLoop(ClockKind clock)
    : clock_(clock),
      threadId_(std::this_thread::get_id()),
      virtualNow_(TimePoint{} + std::chrono::hours(24)) {}

RunLoop::~RunLoop() = default;

TimePoint RunLoop::nowLocked() const {
  return clock_ == ClockKind::Virtual ? virtualNow_ : std::chrono::steady_clock::now();
}

TimePoint RunLoop::now() const {
  if (clock_ == ClockKind::Real) return std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  return virtualNow_;
}

void RunLoop::enqueue(TimePoint due, Item item) {
  bool wakeIo = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.emplace(Key{due, seq_++}, std::move(item));
    // A completion that posts from inside the wait is on the loop's thread: the loop looks at
    // the queue as soon as the wait returns.
    if (ioWaiting_ && !ioWoken_ && !isLoopThread()) {
      ioWoken_ = true;
      wakeIo = true;
    }
  }
  wake_.notify_all();
  if (wakeIo) {
    if (LoopIoSource* io = gMainIo.load()) io->wakeUp();
  }
  if (gHasExternal.load()) {
    auto& e = external();
    std::shared_ptr<ExternalEventSource> source;
    {
      std::lock_guard<std::mutex> lock(e.mutex);
      source = e.source;
    }
    if (source) source->wakeUp();
  }
}

void RunLoop::post(Task task) {
  TimePoint due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    due = nowLocked();
  }
  enqueue(due, Item{std::move(task), nullptr});
}

void RunLoop::postDelayed(Duration delay, Task task) {
  if (delay < Duration::zero()) delay = Duration::zero();
  TimePoint due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    due = nowLocked() + delay;
  }
  enqueue(due, Item{std::move(task), nullptr});
}

std::shared_ptr<Timer> RunLoop::schedule(Duration interval, bool repeats,
                                         std::function<void(Timer&)> tick, RunLoopMode mode) {
  if (interval < Duration::zero()) interval = Duration::zero();
  // A repeating timer with no interval would spin; the toolkit's timers use a small minimum.
  if (repeats && interval < std::chrono::milliseconds(1)) interval = std::chrono::milliseconds(1);
  auto timer = std::shared_ptr<Timer>(new Timer(interval, repeats, std::move(tick), mode));
  {
    TimePoint due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      due = nowLocked() + interval;
    }
    enqueue(due, Item{nullptr, timer});
  }
  return timer;
}

bool RunLoop::runOne(TimePoint limit) {
  Item item;
  TimePoint due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queue_.begin();
    // Timers scheduled for the default mode wait while the loop is tracking.
    while (it != queue_.end() && it->first.first <= limit) {
      const auto& timer = it->second.timer;
      if (timer && !timer->isValid()) {
        it = queue_.erase(it);
        continue;
      }
      if (timer && tracking_.load() && timer->mode_ == RunLoopMode::Default) {
        ++it;
        continue;
      }
      break;
    }
    if (it == queue_.end() || it->first.first > limit) return false;
    due = it->first.first;
    item = std::move(it->second);
    queue_.erase(it);
    if (clock_ == ClockKind::Virtual && due > virtualNow_) virtualNow_ = due;
  }
  if (item.task) {
    item.task();
    return true;
  }
  Timer& timer = *item.timer;
  if (!timer.isValid()) return true;
  if (timer.repeats_) {
    // Next fire time: the next multiple of the interval after now, so missed ticks are skipped.
    TimePoint next = due + timer.interval_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      TimePoint current = nowLocked();
      if (next <= current && timer.interval_ > Duration::zero()) {
        auto missed = (current - next) / timer.interval_ + 1;
        next += missed * timer.interval_;
      }
      queue_.emplace(Key{next, seq_++}, Item{nullptr, item.timer});
    }
  } else {
    timer.invalidate();
  }
  timer.tick_(timer);
  return true;
}

void RunLoop::runUntilIdle() { runDue(true); }

void RunLoop::runDue(bool pollWhenIdle) {
  while (true) {
    TimePoint limit;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quit_) break;
      limit = nowLocked();
    }
    // Due tasks first, then the I/O that is ready; the tasks an I/O completion posts run in the
    // next round.
    if (runOne(limit)) continue;
    if (!pollWhenIdle || !pollIo()) break;
  }
}

void RunLoop::advance(Duration d) {
  if (clock_ == ClockKind::Real) {
    runFor(d);
    return;
  }
  TimePoint target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = virtualNow_ + d;
  }
  while (runOne(target)) {
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (virtualNow_ < target) virtualNow_ = target;
  }
  runUntilIdle();
}

void RunLoop::quit() {
  bool wakeIo = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    wakeIo = ioWaiting_;
  }
  wake_.notify_all();
  if (wakeIo) {
    if (LoopIoSource* io = gMainIo.load()) io->wakeUp();
  }
}

void RunLoop::run() {
  threadId_.store(std::this_thread::get_id());
  while (true) {
    // The wait below runs the I/O that is ready: no separate poll before it.
    runDue(false);
    std::unique_lock<std::mutex> lock(mutex_);
    if (quit_) {
      quit_ = false;
      return;
    }
    TimePoint current = nowLocked();
    auto it = queue_.begin();
    if (it != queue_.end() && it->first.first <= current) continue;
    if (clock_ == ClockKind::Virtual) {
      // Virtual time never moves by itself: wait for work posted from other threads.
      if (waitExternally(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
        continue;
      }
      sleepUntil(lock, TimePoint::max());
      continue;
    }
    const TimePoint wakeAt = it == queue_.end() ? TimePoint::max() : it->first.first;
    if (waitExternally(lock, wakeAt)) continue;
    sleepUntil(lock, wakeAt);
  }
}

void RunLoop::runFor(Duration d) {
  if (clock_ == ClockKind::Virtual) {
    advance(d);
    return;
  }
  TimePoint end = std::chrono::steady_clock::now() + d;
  while (true) {
    runUntilIdle();
    std::unique_lock<std::mutex> lock(mutex_);
    if (quit_) {
      quit_ = false;
      return;
    }
    TimePoint current = nowLocked();
    if (current >= end) return;
    auto it = queue_.begin();
    if (it != queue_.end() && it->first.first <= current) continue;
    TimePoint wakeAt = end;
    if (it != queue_.end() && it->first.first < wakeAt) wakeAt = it->first.first;
    if (waitExternally(lock, wakeAt)) continue;
    sleepUntil(lock, wakeAt);
  }
}

bool RunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout) {
  auto end = std::chrono::steady_clock::now() + realTimeout;
  while (true) {
    // The wait below runs the I/O that is ready: no separate poll before it.
    runDue(false);
    if (done()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (quit_) {
      quit_ = false;
      return done();
    }
    auto realNow = std::chrono::steady_clock::now();
    if (realNow >= end) return false;
    TimePoint current = nowLocked();
    auto it = queue_.begin();
    if (it != queue_.end() && it->first.first <= current) continue;
    // Wake at the next due item (real clock) or when something is posted, and re-check
    // `done` at least every few milliseconds for conditions set by other threads.
    auto wakeAt = std::min(end, realNow + std::chrono::milliseconds(5));
    if (clock_ == ClockKind::Real && it != queue_.end()) {
      auto dueIn = it->first.first - current;
      wakeAt = std::min(wakeAt, realNow + dueIn);
    }
    if (waitExternally(lock, wakeAt)) continue;
    sleepUntil(lock, wakeAt);
  }
}

size_t RunLoop::pendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& [key, item] : queue_) {
    if (!item.timer || item.timer->isValid()) ++n;
  }
  return n;
}

}  // namespace platform
