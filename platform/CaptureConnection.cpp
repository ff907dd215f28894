/*
 * Stores orientation and mirroring requests atomically; where the matching support flag is false,
 * the current value stays.
 */
#include "platform/CaptureConnection.h"

namespace platform {

void CaptureConnection::setVideoOrientation(CaptureVideoOrientation orientation) {
  if (orientationSupported_) orientation_.store(orientation);
}

void CaptureConnection::setVideoMirrored(bool mirrored) {
  if (mirroringSupported_) mirrored_.store(mirrored);
}

}  // namespace platform
