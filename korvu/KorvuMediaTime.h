// A rational time stamp: value / timescale seconds (timescale 30: 1/30 second steps).
#pragma once

#include <cstdint>

#include "platform/Export.h"

namespace korvu {

struct DHKIT_EXPORT KorvuMediaTime {
  int64_t value = 0;
  int32_t timescale = 1;

  double seconds() const { return timescale ? static_cast<double>(value) / timescale : 0.0; }
  bool operator==(const KorvuMediaTime&) const = default;
};

}  // namespace korvu
