#pragma once

#include <cstdint>
#include <iosfwd>

namespace Halvern::IndexGen {

// What the index generator measured over the whole input, for the closing
// report: time from the PCR, and the rates between accepted PCR samples.
struct Statistics {
  std::uint32_t blocks = 0;         // access points, or timing points with -S
  double duration = -1;             // seconds from the first PCR to the last sample; -1 without a PCR
  std::uint64_t first_offset = 0;   // input offset of the first PCR's packet
  std::uint64_t sample_offset = 0;  // input offset of the last sample's packet
  std::int32_t maximum_rate = 0;    // bits per second
  std::int32_t minimum_rate = 2147483647;

  // Writes the report lines to `out`, one line each ("Duration:" and, when
  // at least one rate sample was taken, the average, maximum and minimum).
  void report(std::ostream& out) const;

  // A rate in bits per second cut towards zero; beyond what an int holds it
  // stops at the limit.
  static std::int32_t to_rate(double rate);
};

}  // namespace Halvern::IndexGen
