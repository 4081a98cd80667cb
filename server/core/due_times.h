#pragma once

#include <cstdint>

namespace Halvern::Streamer {

class PacingSchedule;

// When each byte of a send unit is due, in seconds after its first byte: the
// stream's pacing schedule seen from the unit, so that a byte is due by the
// rate of the stretch it lies in when the rate changes inside the unit; or
// one byte time for every byte.
class DueTimes {
public:
  explicit DueTimes(double byte_time_) : byte_time(byte_time_) {}
  // The unit's first byte is at stream position `first`. Valid while the
  // schedule stays as it is: for one unit.
  DueTimes(const PacingSchedule& schedule, std::uint64_t first);
  double after(std::uint64_t offset) const;

private:
  const PacingSchedule* schedule = nullptr;
  std::uint64_t first = 0;
  double first_due = 0.0;
  double byte_time = 0.0;
};

}  // namespace Halvern::Streamer
