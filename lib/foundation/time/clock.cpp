/*
 * Supplies the system clock as one shared stateless object, built on first use and forwarding to
 * Duration::clock and Stamp::now.
 */
#include "foundation/time/clock.h"

#include "foundation/time/duration.h"

namespace Torvex::Time {

namespace {

class SystemClock : public Clock {
public:
  double monotonic() const override { return Duration::clock(); }
  Stamp wall() const override { return Stamp::now(); }
};

}  // namespace

const Clock& Clock::system() {
  static const SystemClock clock;
  return clock;
}

}  // namespace Torvex::Time
