/*
 * Prints the measured duration and, once a sample lies past the first PCR, the rates, of which the
 * average is computed here.
 */
#include "indexer/statistics.h"

#include <cmath>
#include <limits>
#include <ostream>

namespace Halvern::IndexGen {

std::int32_t Statistics::to_rate(double rate) {
  constexpr double most = std::numeric_limits<std::int32_t>::max();
  // Negated so that NaN ends here too; casting it to an integer would be undefined.
  if (!(rate < most)) return std::numeric_limits<std::int32_t>::max();
  if (!(rate > -most)) return -std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rate);
}

void Statistics::report(std::ostream& out) const {
  out << "Duration:\t" << duration << "\tseconds" << std::endl;
  if (sample_offset <= first_offset) return;
  // 1,880,000 bytes in 10 seconds give 1,504,000 bits per second.
  const double average = static_cast<double>(sample_offset - first_offset) * 8.0 / duration;
  out << "Average rate:\t" << to_rate(average) << "\tbits/sec" << std::endl;
  out << "Maximum rate:\t" << maximum_rate << "\tbits/sec" << std::endl;
  out << "Minimum rate:\t" << minimum_rate << "\tbits/sec" << std::endl;
}

}  // namespace Halvern::IndexGen
