#include "platform/CpuCount.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace platform {

int usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

// One runInParallel() call. It lives on the caller's stack; everything below is read and
// written under Pool::mutex, and the caller returns only once `finished == count`, after which
// no pool thread refers to it.
struct Job {
  const std::function<void(size_t)>* task = nullptr;
  size_t count = 0;
  size_t next = 0;             // the first task not yet claimed
  size_t finished = 0;         // tasks that have run
  std::exception_ptr failure;  // the first exception a task threw
};

// Runs one task of `job`, keeping what it throws for the caller.
void runTask(Job& job, size_t index, std::exception_ptr& failure) {
  try {
    (*job.task)(index);
  } catch (...) {
    failure = std::current_exception();
  }
}

class Pool {
 public:
  explicit Pool(int threads) {
    for (int i = 0; i < threads; ++i) std::thread([this] { serve(); }).detach();
  }

  void run(size_t count, const std::function<void(size_t)>& task) {
    Job job;
    job.task = &task;
    job.count = count;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back(&job);
    }
    work_.notify_all();
    // Claim tasks like any pool thread; whatever is left unclaimed is ours.
    for (;;) {
      size_t index = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!claim(job, index)) break;
      }
      std::exception_ptr failure;
      runTask(job, index, failure);
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure && !job.failure) job.failure = failure;
      ++job.finished;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return job.finished == job.count; });
    lock.unlock();
    if (job.failure) std::rethrow_exception(job.failure);
  }

 private:
  // The next index of `job`; the job leaves the queue with its last one.
  bool claim(Job& job, size_t& index) {
    if (job.next == job.count) return false;
    index = job.next++;
    if (job.next == job.count) pending_.erase(std::find(pending_.begin(), pending_.end(), &job));
    return true;
  }

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return !pending_.empty(); });
      Job& job = *pending_.front();
      size_t index = 0;
      claim(job, index);  // a queued job has an unclaimed task
      lock.unlock();
      std::exception_ptr failure;
      runTask(job, index, failure);
      lock.lock();
      if (failure && !job.failure) job.failure = failure;
      if (++job.finished == job.count) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<Job*> pending_;
};

Pool& pool() {
  // Never destroyed: its threads wait for work until the process ends, and a caller during
  // exit still finds it.
  static Pool* const p = new Pool(std::clamp(usableCpuCount(), 1, 4) - 1);
  return *p;
}

}  // namespace

void runInParallel(size_t count, const std::function<void(size_t)>& task) {
  if (count == 0) return;
  if (count == 1) {
    task(0);
    return;
  }
  pool().run(count, task);
}

}  // namespace platform
