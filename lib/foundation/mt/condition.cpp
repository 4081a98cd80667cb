/*
 * Guards a flag with a mutex and tests it in a loop around each wait, since a condition variable
 * can wake without cause. The flag stays set until clear, so a signal sent before the wait is not
 * lost.
 */
#include "foundation/mt/condition.h"

#include <chrono>

namespace Torvex::MT {

void Condition::wait(bool value) {
  Mutex::Lock guard(mutex);
  while (flag != value) cond.wait(mutex);
}

bool Condition::wait_for(bool value, unsigned long microseconds) {
  // Fixed once, so that an early wake-up waits only for the remainder.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  Mutex::Lock guard(mutex);
  while (flag != value) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    cond.wait_for(mutex, static_cast<unsigned long>(left.count()));
  }
  return flag == value;
}

void Condition::signal() {
  Mutex::Lock guard(mutex);
  if (flag) return;
  flag = true;
  cond.signal();
}

void Condition::clear() {
  Mutex::Lock guard(mutex);
  if (!flag) return;
  flag = false;
  // Only a wait(false) can be waiting here.
  cond.broadcast();
}

bool Condition::is_set() {
  Mutex::Lock guard(mutex);
  return flag;
}

}  // namespace Torvex::MT
