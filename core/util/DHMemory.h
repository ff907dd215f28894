// Gives back to the system the memory that a large message leaves behind. The allocator keeps
// the pages of freed large blocks (on the thread that read the frame and on the main thread)
// for reuse, so without this a session that once received a few 2 MB messages would hold that
// much for good.
//
// Class-level only. Any thread; the release itself runs on the main run loop a second after a
// large message, once for a burst of them: giving pages back and fetching them again for every
// message of a burst would cost each message page faults.
#pragma once

#include <chrono>
#include <cstddef>

namespace tavelin {

class DHMemory {
 public:
  // Messages at least this large are followed by a release.
  static constexpr size_t kLargeMessageBytes = 512u * 1024u;
  static constexpr auto kReleaseDelay = std::chrono::seconds(1);

  // Called when a message of `bytes` bytes has been handled: for a large one, schedules a
  // release on the main run loop kReleaseDelay later (unless one is pending already).
  static void afterMessage(size_t bytes);
  // Returns the free memory the allocator holds to the system now.
  static void releaseFreeMemory();
};

}  // namespace tavelin
