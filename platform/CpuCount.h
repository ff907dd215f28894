// How many CPUs this process may run on: the affinity mask it was given (taskset, a container's
// cpuset), which can be far below the machine's core count. And a small pool of threads, sized
// by that count, for splitting one piece of work across them. Any thread.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/Export.h"

namespace platform {

// At least 1.
DHKIT_EXPORT int usableCpuCount();

// Runs task(0) .. task(count - 1) and returns once all have run: on the calling thread and on
// a pool of threads kept for the whole process (started on first use; one fewer than the usable
// CPUs, at most three), so no thread is started per call. The caller runs tasks too and takes
// over any that no pool thread has begun, so calls may overlap or nest, from any thread, without
// waiting on one another. If tasks throw, the first exception is rethrown once all have run.
DHKIT_EXPORT void runInParallel(size_t count, const std::function<void(size_t)>& task);

}  // namespace platform
