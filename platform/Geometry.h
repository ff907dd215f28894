// Plane geometry of the view system: points, sizes and rectangles in view units (doubles).
// A rectangle is an origin (its top-left corner, y grows downwards) and a size. Plain values;
// any thread.
#pragma once

#include <string>

#include "platform/Export.h"

namespace platform {

struct DHKIT_EXPORT Point {
  double x = 0;
  double y = 0;

  bool operator==(const Point&) const = default;
  std::string description() const;  // "(x, y)"
};

struct DHKIT_EXPORT Size {
  double width = 0;
  double height = 0;

  bool operator==(const Size&) const = default;
  bool isEmpty() const { return width <= 0 || height <= 0; }
  std::string description() const;  // "(width, height)"
};

struct DHKIT_EXPORT Rect {
  Point origin;
  Size size;

  constexpr Rect() = default;
  constexpr Rect(Point o, Size s) : origin(o), size(s) {}
  constexpr Rect(double x, double y, double width, double height)
      : origin{x, y}, size{width, height} {}

  bool operator==(const Rect&) const = default;

  double x() const { return origin.x; }
  double y() const { return origin.y; }
  double width() const { return size.width; }
  double height() const { return size.height; }
  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  double midX() const { return origin.x + size.width / 2; }
  double midY() const { return origin.y + size.height / 2; }

  // All four values are 0.
  bool isZero() const { return *this == Rect{}; }
  // No area (width or height not positive).
  bool isEmpty() const { return size.isEmpty(); }
  bool contains(Point p) const {
    return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
  }
  // The overlap of two rectangles; the zero rectangle when they do not overlap.
  Rect intersection(const Rect& other) const;

  std::string description() const;  // "(x, y, width, height)"
};

}  // namespace platform
