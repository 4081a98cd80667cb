#pragma once

#include <atomic>
#include <chrono>

#include "foundation/mt/condition.h"

namespace Torvex::MT {

// A value (a list, typically) that one loop thread reads without taking a
// lock while other threads change it. There are two copies and the loop
// reads one of them. An editor changes the other, hands it over and waits,
// at most `patience`, for the loop to take it at the top of its next round;
// then it makes the same change to the copy the loop has left.
//
// A loop can stall (a send blocked on a slow connection), so the editor
// gives up after its wait and leaves its copy handed over: the loop takes
// it whenever it comes back, and until then the copies differ by that
// change. The next editor therefore first waits for that switch, refusing
// its own change when it still has not come, and then makes the lagging
// copy whole again from the one the loop reads.
//
// While no loop reads (before `attach`, after `detach`) an edit changes
// both copies at once.
//
// Thread contract: `take` on the loop thread only; it is lock-free unless
// it switches. `edit`, `edit_until`, `hand_over`, `offer`, `settle`,
// `read`, `reset`, `attach` and `set_patience` by editors one at a time:
// the owner serialises them with a lock of its own, which also guards
// `behind` and `patience`. `detach` from any thread once the loop no longer
// reads (the loop itself as it leaves, or the thread that took the reader
// away).
template <class T>
class HandOver {
public:
  enum class Outcome {
    TAKEN,    // the loop reads the change, and both copies have it
    PENDING,  // handed over; the loop has not taken it yet
    REFUSED,  // an earlier change is still not taken: nothing changed
  };

  explicit HandOver(std::chrono::steady_clock::duration wait = std::chrono::seconds(1)) : patience(wait) {}
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // The loop, at the top of each round: the copy to read this round.
  T& take() {
    const int wanted = requested.load(std::memory_order_acquire);
    if (wanted != active.load(std::memory_order_relaxed)) {
      active.store(wanted, std::memory_order_release);
      switched.signal();
    }
    return copies[wanted];
  }

  // The loop: whether its next take switches copies (the one it reads is
  // then about to be edited).
  bool switch_requested() const {
    return requested.load(std::memory_order_acquire) != active.load(std::memory_order_relaxed);
  }

  // Editors: the copy the loop reads.
  const T& read() const { return copies[active.load(std::memory_order_acquire)]; }

  // Editors: how long an edit waits for the loop from now on.
  void set_patience(std::chrono::steady_clock::duration wait) { patience = wait; }

  // Editors, while no loop reads: both copies become `value`.
  void reset(const T& value) {
    copies[0] = value;
    copies[1] = value;
    behind = false;
  }

  void attach() { reading.store(true); }
  void detach() {
    reading.store(false);
    // An editor waiting for the loop need not wait out its patience.
    switched.signal();
  }
  bool attached() const { return reading.load(); }

  using Clock = std::chrono::steady_clock;

  // Editors: applies `change` (called with a T&) to both copies as above.
  // `wake` is called once the copy is handed over, to end a sleeping
  // loop's wait so that the editor need not wait that long.
  template <class Change, class Wake>
  Outcome edit(Change change, Wake wake) {
    const Clock::time_point deadline = Clock::now() + patience;
    return apply(change, wake, deadline, deadline);
  }

  // As edit, but without waiting for the loop to take this change: PENDING
  // unless the loop took it at once (or none reads). An earlier change is
  // still waited for first.
  template <class Change, class Wake>
  Outcome hand_over(Change change, Wake wake) {
    return apply(change, wake, Clock::now() + patience, NO_WAIT);
  }

  // As hand_over, but REFUSED at once when an earlier change is still not
  // taken: an editor that hands changes to several loops offers each its
  // change first and then settles them all against one deadline, so that
  // stalled loops cost it one wait, not one each.
  template <class Change, class Wake>
  Outcome offer(Change change, Wake wake) {
    return apply(change, wake, NO_WAIT, NO_WAIT);
  }

  // Waits until `deadline` for the loop to take a change handed over
  // earlier, then makes the copy it left whole: TAKEN once both copies have
  // every change (at once when nothing was pending), else PENDING.
  Outcome settle(Clock::time_point deadline) {
    if (!behind) return Outcome::TAKEN;
    if (!wait_for_switch(deadline)) return Outcome::PENDING;
    const int now_read = active.load(std::memory_order_acquire);
    copies[1 - now_read] = copies[now_read];
    behind = false;
    return Outcome::TAKEN;
  }

  // As edit, with a deadline of the editor's own for both waits.
  template <class Change, class Wake>
  Outcome edit_until(Change change, Wake wake, Clock::time_point deadline) {
    return apply(change, wake, deadline, deadline);
  }

  template <class Change>
  Outcome edit(Change change) {
    return edit(change, [] {});
  }

private:
  // A deadline already passed: the switch is looked at once.
  static constexpr Clock::time_point NO_WAIT = Clock::time_point::min();

  template <class Change, class Wake>
  Outcome apply(Change change, Wake wake, Clock::time_point earlier, Clock::time_point own) {
    if (settle(earlier) != Outcome::TAKEN) return Outcome::REFUSED;
    const int idle = 1 - active.load(std::memory_order_acquire);
    change(copies[idle]);
    requested.store(idle, std::memory_order_release);
    // Set before the wait: an editor cancelled in it leaves the next one to
    // mend the copy that lacks the change.
    behind = true;
    wake();
    if (!wait_for_switch(own)) return Outcome::PENDING;
    change(copies[1 - idle]);
    behind = false;
    return Outcome::TAKEN;
  }

  // Whether the loop reads the requested copy, without waiting.
  bool switched_now() {
    const int wanted = requested.load(std::memory_order_acquire);
    if (active.load(std::memory_order_acquire) == wanted) return true;
    if (reading.load()) return false;
    // Nobody reads the copies now, so nobody else will switch them.
    active.store(wanted, std::memory_order_release);
    return true;
  }

  // Whether the loop reads the requested copy by `deadline`.
  bool wait_for_switch(Clock::time_point deadline) {
    for (;;) {
      // Cleared before the test: a switch after it sets the flag again.
      switched.clear();
      if (switched_now()) return true;
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return false;
      const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - now).count();
      switched.wait_for(true, static_cast<unsigned long>(left));
    }
  }

  T copies[2];
  std::atomic<int> active{0};     // the copy the loop reads
  std::atomic<int> requested{0};  // the copy it is to read
  std::atomic<bool> reading{false};
  Condition switched;                            // set by the loop's switch and by `detach`
  bool behind = false;                           // editors: the copy not read lacks a pending change
  std::chrono::steady_clock::duration patience;  // editors
};

}  // namespace Torvex::MT
