// An RGBA colour with components in 0...1 (straight alpha). Plain value; any thread.
#pragma once

#include <string>

#include "platform/Export.h"

namespace platform {

struct DHKIT_EXPORT Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 0;

  bool operator==(const Color&) const = default;

  static constexpr Color clear() { return Color{0, 0, 0, 0}; }
  static constexpr Color black() { return Color{0, 0, 0, 1}; }
  static constexpr Color white() { return Color{1, 1, 1, 1}; }
  static constexpr Color rgba(double r, double g, double b, double a = 1) {
    return Color{r, g, b, a};
  }

  bool isClear() const { return alpha <= 0; }
  std::string description() const;  // "rgba(r, g, b, a)"
};

}  // namespace platform
