/*
 * Formats points, sizes and rectangles with %g, and finds the overlap of two rectangles from their
 * edges.
 */
#include "platform/Geometry.h"

#include <algorithm>
#include <cstdio>

namespace platform {

namespace {

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

std::string Point::description() const { return "(" + number(x) + ", " + number(y) + ")"; }

std::string Size::description() const { return "(" + number(width) + ", " + number(height) + ")"; }

Rect Rect::intersection(const Rect& other) const {
  double x0 = std::max(minX(), other.minX());
  double y0 = std::max(minY(), other.minY());
  double x1 = std::min(maxX(), other.maxX());
  double y1 = std::min(maxY(), other.maxY());
  // Rectangles that only touch do not overlap: (0, 0, 10, 10) and (10, 0, 5, 5) give x0 = x1 = 10,
  // so the result is the zero rectangle, origin included.
  if (x1 <= x0 || y1 <= y0) return Rect{};
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

std::string Rect::description() const {
  return "(" + number(origin.x) + ", " + number(origin.y) + ", " + number(size.width) + ", " +
         number(size.height) + ")";
}

}  // namespace platform
