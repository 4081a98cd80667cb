#pragma once

#include "foundation/time/stamp.h"

namespace Torvex::Time {

// The time a component runs on, handed to it rather than read from the
// system, so that tests can move it on instead of sleeping: monotonic
// seconds for pacing, time-outs and intervals (a step of the wall clock
// never touches them), and the wall-clock stamp for what is reported or
// compared with calendar times.
// Thread contract: any thread; an implementation must be safe to read from
// many threads at once.
class Clock {
public:
  virtual ~Clock() = default;

  // Seconds since an arbitrary origin; never steps back.
  virtual double monotonic() const = 0;
  virtual Stamp wall() const = 0;

  // The system's clocks (CLOCK_MONOTONIC and the time of day).
  static const Clock& system();
};

}  // namespace Torvex::Time
