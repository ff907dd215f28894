#include "core/capture/DHImageUtils.h"

#include <algorithm>

namespace tavelin {

DHImageUtils::Point DHImageUtils::convertPointFrom(Point point, Size imageSize, Size detectSize) {
  // Aspect fill: the larger ratio, so the scaled image covers the view.
  const double s =
      std::max(detectSize.width / imageSize.width, detectSize.height / imageSize.height);
  return Point{point.x * s + (detectSize.width - imageSize.width * s) * 0.5,
               point.y * s + (detectSize.height - imageSize.height * s) * 0.5};
}

DHImageUtils::Rect DHImageUtils::convertRectFrom(Rect rect, Size imageSize, Rect detectRect) {
  // The far corner as the standardised rectangle has it (a negative size flips the edges).
  const Point a{rect.origin.x, rect.origin.y};
  const Point b{std::max(rect.origin.x, rect.origin.x + rect.size.width),
                std::max(rect.origin.y, rect.origin.y + rect.size.height)};
  const Point a2 = convertPointFrom(a, imageSize, detectRect.size);
  const Point b2 = convertPointFrom(b, imageSize, detectRect.size);
  return Rect{a2, Size{b2.x - a2.x, b2.y - a2.y}};
}

}  // namespace tavelin
