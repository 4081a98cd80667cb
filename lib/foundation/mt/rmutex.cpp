/*
 * Builds a recursive lock from a state guarded by a briefly held inner mutex; waiters sleep on the
 * condition variable until the owner's last unlock.
 */
#include "foundation/mt/rmutex.h"

namespace Torvex::MT {

void RMutex::lock() {
  Mutex::Lock guard(mutex);
  pthread_t me = pthread_self();
  if (locked && pthread_equal(owner, me)) {
    ++count;
    return;
  }
  while (locked) available.wait(mutex);
  locked = true;
  owner = me;
  count = 1;
}

void RMutex::unlock() {
  Mutex::Lock guard(mutex);
  // A call from a thread that does not hold the lock changes nothing.
  if (!locked || !pthread_equal(owner, pthread_self())) return;
  if (--count > 0) return;
  locked = false;
  available.signal();
}

}  // namespace Torvex::MT
