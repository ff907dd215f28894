#include "core/util/DHMemory.h"

#include <atomic>
#include <memory>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/RunLoop.h"

namespace tavelin {
namespace {

std::atomic<bool> gReleasePending{false};

// Clears the pending flag when the posted release has run or was dropped unrun with its loop.
struct PendingRelease {
  ~PendingRelease() { gReleasePending.store(false); }
};

}  // namespace

void DHMemory::afterMessage(size_t bytes) {
  if (bytes < kLargeMessageBytes) return;
  auto loop = platform::RunLoop::main();
  if (!loop || gReleasePending.exchange(true)) return;
  loop->postDelayed(kReleaseDelay, [pending = std::make_shared<PendingRelease>()]() mutable {
    pending.reset();
    releaseFreeMemory();
  });
}

void DHMemory::releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tavelin
