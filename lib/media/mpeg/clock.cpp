#include "media/mpeg/clock.h"

#include <cmath>

namespace Torvex::MPEG {

bool seconds_to_ticks(double seconds, double rate, std::uint64_t modulus, std::uint64_t& ticks) {
  double t = seconds * rate;
  if (!std::isfinite(t) || t < 0) return false;
  // fmod is exact, so this wraps the same as wrapping the whole count would.
  const double limit = static_cast<double>(modulus);
  if (t >= limit) t = std::fmod(t, limit);
  // To the nearest tick: a count read as seconds often comes back a hair
  // below itself, and truncating would write it one tick early.
  ticks = static_cast<std::uint64_t>(t + 0.5);
  if (ticks >= modulus) ticks -= modulus;
  return true;
}

std::uint64_t stamp_ticks(double seconds) {
  std::uint64_t ticks = 0;
  seconds_to_ticks(seconds, TIME_STAMP_RATE, TIME_STAMP_MODULUS, ticks);
  return ticks;
}

void encode_time_stamp(std::uint64_t ticks, unsigned prefix, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>((prefix & 0x0F) << 4 | (ticks >> 29 & 0x0E) | 1);
  bytes[1] = static_cast<std::uint8_t>(ticks >> 22);
  bytes[2] = static_cast<std::uint8_t>((ticks >> 14 & 0xFE) | 1);
  bytes[3] = static_cast<std::uint8_t>(ticks >> 7);
  bytes[4] = static_cast<std::uint8_t>((ticks << 1 & 0xFE) | 1);
}

std::uint64_t decode_time_stamp(const std::uint8_t* bytes) {
  return std::uint64_t(bytes[0] & 0x0E) << 29 | std::uint64_t(bytes[1]) << 22 | std::uint64_t(bytes[2] >> 1) << 15 |
         std::uint64_t(bytes[3]) << 7 | std::uint64_t(bytes[4] >> 1);
}

}  // namespace Torvex::MPEG
