// Converts points and rectangles in an image's pixel coordinates into the coordinates of a view
// that shows the image with aspect fill (scaled uniformly to cover the view, centred, the
// overflow cut equally on both sides), as the local camera preview is shown. Origin top left,
// y downwards; no axis is flipped. Pure and class-level; any thread. Nothing is checked: a zero
// image size gives infinite or NaN coordinates.
#pragma once

#include "platform/Export.h"

namespace tavelin {

class DHKIT_EXPORT DHImageUtils {
 public:
  DHImageUtils() = delete;

  struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
  };
  struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
  };
  struct Rect {
    Point origin;
    Size size;
    bool operator==(const Rect&) const = default;
  };

  // `point` in the image (of `imageSize`) to the view of `detectSize`.
  static Point convertPointFrom(Point point, Size imageSize, Size detectSize);
  // `rect` in the image to the view; only the size of `detectRect` is used, so the result is
  // relative to the view's own top-left corner.
  static Rect convertRectFrom(Rect rect, Size imageSize, Rect detectRect);
};

}  // namespace tavelin
