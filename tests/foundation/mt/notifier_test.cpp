/*
 * Checks how a wait on a caller's condition ends, either because the condition holds or because
 * the given clock reaches the deadline.
 */
#include "foundation/mt/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_clock.h"

namespace {

using Torvex::MT::Notifier;
using Torvex::Time::Clock;

TEST(Notifier, AStateAlreadySetEndsTheWaitAtOnce) {
  Notifier notifier;
  // The deadline has already passed, yet the answer is true: the state counts before the clock.
  const TestSupport::FakeClock clock;
  EXPECT_TRUE(notifier.wait_until(clock, clock.monotonic() - 1, [] { return true; }));
}

// The setter changes the state and notifies; the waiter sees it long before
// its deadline, which the fake clock never reaches.
TEST(Notifier, ANotifyAfterTheChangeWakesTheWaiter) {
  Notifier notifier;
  const TestSupport::FakeClock clock;
  std::atomic<bool> set{false};
  std::thread setter([&] {
    set.store(true);
    notifier.notify();
  });
  EXPECT_TRUE(notifier.wait_until(clock, clock.monotonic() + 1, [&] { return set.load(); }));
  setter.join();
}

TEST(Notifier, TheWaitEndsWhenTheInjectedClockPassesTheDeadline) {
  Notifier notifier;
  TestSupport::FakeClock clock;
  // Taken before the mover starts: 60 ahead is passed by the advance of 90, whereas a deadline
  // read afterwards would lie at 150 and not be reached.
  const double deadline = clock.monotonic() + 60;
  std::thread mover([&] { clock.advance(90); });
  EXPECT_FALSE(notifier.wait_until(clock, deadline, [] { return false; }));
  mover.join();
}

TEST(Notifier, TheSystemClocksDeadlineEndsTheWait) {
  Notifier notifier;
  const Clock& clock = Clock::system();
  const double deadline = clock.monotonic() + 0.02;
  EXPECT_FALSE(notifier.wait_until(clock, deadline, [] { return false; }));
  // Shows that the wait did not give up early.
  EXPECT_GE(clock.monotonic(), deadline);
}

}  // namespace
