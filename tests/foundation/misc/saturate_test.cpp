/*
 * Checks a conversion from double to integer types that clamps to the type's bounds where a plain
 * cast would be undefined. Fractions are cut toward zero, NaN becomes 0, and negative values
 * become 0 in unsigned types.
 */
#include "foundation/misc/saturate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using Torvex::Misc::saturate_cast;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(SaturateCast, OutOfRangeValuesClampToTheTypesBounds) {
  struct Case {
    double value;
    int as_int;
    std::int64_t as_int64;
    std::uint64_t as_uint64;
  } cases[] = {
      {0.0, 0, 0, 0},
      {41.9, 41, 41, 41},
      {-41.9, -41, -41, 0},
      {1e300, INT32_MAX, INT64_MAX, UINT64_MAX},
      {-1e300, INT32_MIN, INT64_MIN, 0},
      {inf, INT32_MAX, INT64_MAX, UINT64_MAX},
      {-inf, INT32_MIN, INT64_MIN, 0},
      {nan, 0, 0, 0},
      // 2^63 and 2^64 are the first doubles past the 64-bit bounds.
      {9223372036854775808.0, INT32_MAX, INT64_MAX, 9223372036854775808ULL},
      {18446744073709551616.0, INT32_MAX, INT64_MAX, UINT64_MAX},
      {2147483647.0, INT32_MAX, 2147483647, 2147483647},
      {2147483648.0, INT32_MAX, 2147483648, 2147483648},
      {-2147483649.0, INT32_MIN, -2147483649, 0},
  };
  // INT64_MAX and UINT64_MAX have no exact double and round up to 2^63 and 2^64, so those two
  // values must already clamp. INT32_MAX is exact: 2147483647.0 converts as it is and 2147483648.0
  // clamps.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(saturate_cast<int>(c.value), c.as_int);
    EXPECT_EQ(saturate_cast<std::int64_t>(c.value), c.as_int64);
    EXPECT_EQ(saturate_cast<std::uint64_t>(c.value), c.as_uint64);
  }
}

TEST(SaturateCast, UnsignedThirtyTwoBitsClampAtBothEnds) {
  EXPECT_EQ(saturate_cast<std::uint32_t>(-1.0), 0u);
  EXPECT_EQ(saturate_cast<std::uint32_t>(4294967295.0), UINT32_MAX);
  EXPECT_EQ(saturate_cast<std::uint32_t>(4294967296.0), UINT32_MAX);
  // Just below the upper bound the fraction is cut, not rounded up to the maximum.
  EXPECT_EQ(saturate_cast<std::uint32_t>(4294967294.5), 4294967294u);
}

}  // namespace
