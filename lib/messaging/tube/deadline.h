#pragma once

#include <chrono>

namespace Torvex::Tube {

// A point on the monotonic clock, for waits bounded by a total time whatever
// the number of wake-ups on the way. Any thread; a plain value.
class Deadline {
public:
  explicit Deadline(double seconds)
      : at(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))) {}

  // Microseconds left; 0 once the deadline has passed.
  unsigned long left_us() const {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(at - Clock::now()).count();
    return left > 0 ? static_cast<unsigned long>(left) : 0;
  }
  // Seconds left; 0 once the deadline has passed.
  double seconds_left() const { return static_cast<double>(left_us()) / 1e6; }

private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point at;
};

}  // namespace Torvex::Tube
