/*
 * Turns a byte offset within a send unit into seconds after its first byte, from a pacing schedule
 * or a fixed byte time.
 */
#include "core/due_times.h"

#include "core/pacing_schedule.h"

namespace Halvern::Streamer {

DueTimes::DueTimes(const PacingSchedule& schedule_, std::uint64_t first_)
    : schedule(&schedule_), first(first_), first_due(schedule_.due_time(first_)) {}

double DueTimes::after(std::uint64_t offset) const {
  if (!schedule) return static_cast<double>(offset) * byte_time;
  // Offset 0 gives 0.
  return schedule->due_time(first + offset) - first_due;
}

}  // namespace Halvern::Streamer
