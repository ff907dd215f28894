// Turns a platform image into a GDK texture that shares the image's pixels (BGRX images, which
// GDK has no format for, are copied once with an opaque alpha).
//
// Any thread (GDK memory textures are immutable). The caller owns the returned reference.
#pragma once

#include <gtk/gtk.h>

#include "platform/Image.h"

namespace platform::desktop {

GdkTexture* textureFromImage(const Image& image);

}  // namespace platform::desktop
