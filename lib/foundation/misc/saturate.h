#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace Torvex::Misc {

// A double as an integer type, clamped to the type's range and NaN as 0.
// A plain conversion of a value out of range is undefined behaviour, and
// numbers from clients and files may be anything.
template <std::integral T>
T saturate_cast(double value) {
  if (std::isnan(value)) return 0;
  // The bounds as doubles: the upper one rounds up to a power of two, which
  // is itself out of range, so it is compared with >=.
  constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double high = static_cast<double>(std::numeric_limits<T>::max());
  if (value <= low) return std::numeric_limits<T>::min();
  if (value >= high) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

}  // namespace Torvex::Misc
