// Gives back to the system the memory that a large message leaves behind. The allocator keeps
// the pages of freed large blocks (on the thread that read the frame and on the main thread)
// for reuse, so without this a session that once received a few 2 MB messages would hold that
// much for good.
//
// Class-level only. Any thread; the release itself runs later on the main run loop, once the
// message and its copies on the way there are gone, and once for a burst of large messages.
#pragma once

#include <cstddef>

namespace tavelin {

class DHMemory {
 public:
  // Messages at least this large are followed by a release.
  static constexpr size_t kLargeMessageBytes = 512u * 1024u;

  // Called when a message of `bytes` bytes has been handled: for a large one, schedules a
  // release on the main run loop (unless one is pending already).
  static void afterMessage(size_t bytes);
  // Returns the free memory the allocator holds to the system now.
  static void releaseFreeMemory();
};

}  // namespace tavelin
