#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "foundation/time/clock.h"

namespace TestSupport {

// A clock that stands still until the test moves it on; the wall clock
// moves with the monotonic one.
class FakeClock : public Torvex::Time::Clock {
 public:
  double monotonic() const override { return seconds.load(); }
  Torvex::Time::Stamp wall() const override {
    const double since = seconds.load() - START;
    return Torvex::Time::Stamp(WALL_START.raw() + static_cast<std::uint64_t>(since * 4294967296.0));
  }
  void advance(double by) { seconds.fetch_add(by); }

  static constexpr double START = 1000.0;
  inline static const Torvex::Time::Stamp WALL_START{static_cast<std::time_t>(1700000000)};

 private:
  std::atomic<double> seconds{START};
};

}  // namespace TestSupport
