/*
 * Prints a colour with %g, so 0.5 stays "0.5" and 1 is "1".
 */
#include "platform/Color.h"

#include <cstdio>

namespace platform {

std::string Color::description() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "rgba(%g, %g, %g, %g)", red, green, blue, alpha);
  return buf;
}

}  // namespace platform
