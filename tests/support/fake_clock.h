#pragma once

#include <atomic>
#include <ctime>

#include "foundation/time/clock.h"
#include "foundation/time/duration.h"
#include "foundation/time/stamp.h"

namespace TestSupport {

// A clock that stands still until the test moves it on; the wall clock
// moves with the monotonic one.
class FakeClock : public Torvex::Time::Clock {
public:
  double monotonic() const override { return seconds.load(); }
  Torvex::Time::Stamp wall() const override {
    // A test may move the clock back before its start.
    return WALL_START + Torvex::Time::Duration(seconds.load() - START);
  }
  void advance(double by) { seconds.fetch_add(by); }

  static constexpr double START = 1000.0;
  inline static const Torvex::Time::Stamp WALL_START{static_cast<std::time_t>(1700000000)};

private:
  std::atomic<double> seconds{START};
};

}  // namespace TestSupport
