#pragma once

#include <algorithm>
#include <cmath>

#include "foundation/mt/cond_var.h"
#include "foundation/mt/mutex.h"
#include "foundation/time/clock.h"

namespace Torvex::MT {

// Where a thread waits for a state that other threads set. A setter makes
// its change visible (under its own lock, or atomically) and then calls
// `notify`; a waiter calls `wait_until` with the clock it runs on.
// Thread contract: any thread. The predicate runs with `mutex` held, so it
// must not take a lock that a thread holds while it calls `notify`.
class Notifier {
public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Wakes every waiter to test its predicate again.
  void notify() {
    Mutex::Lock guard(mutex);
    cond.broadcast();
  }

  // Waits until `done()` is true or `clock` reaches `deadline` (its
  // monotonic seconds); whether `done()` is true.
  template <class Predicate>
  bool wait_until(const Time::Clock& clock, double deadline, Predicate done) {
    Mutex::Lock guard(mutex);
    for (;;) {
      if (done()) return true;
      const double left = deadline - clock.monotonic();
      if (left <= 0) return false;
      cond.wait_for(mutex, wait_microseconds(clock, left));
    }
  }

private:
  // The system clock runs with the condition's own clock, so one wait
  // lasts to the deadline. Nothing tells a waiter when an injected clock is
  // moved on, so on one it looks again after a short real time.
  static unsigned long wait_microseconds(const Time::Clock& clock, double left) {
    constexpr double INJECTED_CLOCK_LOOK = 0.005;
    if (&clock != &Time::Clock::system()) left = std::min(left, INJECTED_CLOCK_LOOK);
    return static_cast<unsigned long>(std::ceil(std::min(left, 3600.0) * 1e6));
  }

  Mutex mutex;  // orders a notify against a waiter's test of its predicate
  CondVar cond;
};

}  // namespace Torvex::MT
