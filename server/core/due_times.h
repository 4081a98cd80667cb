#pragma once

#include <cstdint>
#include <vector>

namespace Halvern::Streamer {

// When each byte of a send unit is due, in seconds after its first byte.
// The stream's rate may change inside a unit, where its pacing moves on to
// the next stretch of the data: a byte is due by the rate of the stretch it
// lies in, not by the rate the unit began at.
class DueTimes {
public:
  DueTimes() = default;
  // Each byte is due byte_time after the one before, until a change.
  explicit DueTimes(double byte_time) { reset(byte_time); }
  void reset(double byte_time) {
    stretches.clear();
    stretches.push_back({0, 0.0, byte_time});
  }
  // From byte `offset` on (past every earlier change), each byte takes
  // byte_time.
  void change(std::uint64_t offset, double byte_time) {
    if (offset <= stretches.back().offset) return;
    stretches.push_back({offset, after(offset), byte_time});
  }
  double after(std::uint64_t offset) const {
    auto s = stretches.rbegin();
    while (s->offset > offset) ++s;
    return s->since_first + static_cast<double>(offset - s->offset) * s->byte_time;
  }

private:
  struct Stretch {
    std::uint64_t offset;
    double since_first;
    double byte_time;
  };
  std::vector<Stretch> stretches{{0, 0.0, 0.0}};  // by offset, the first at 0
};

}  // namespace Halvern::Streamer
