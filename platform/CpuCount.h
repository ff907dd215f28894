// How many CPUs this process may run on: the affinity mask it was given (taskset, a container's
// cpuset), which can be far below the machine's core count. Any thread.
#pragma once

#include "platform/Export.h"

namespace platform {

// At least 1.
DHKIT_EXPORT int usableCpuCount();

}  // namespace platform
