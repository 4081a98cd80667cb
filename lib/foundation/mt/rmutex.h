#pragma once

#include <pthread.h>

#include "foundation/mt/cond_var.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/scoped_lock.h"

namespace Torvex::MT {

// A recursive mutex: its owner may lock it again and unlocks it as often.
// Thread contract: any thread. Lock: `mutex` guards every field; owner and
// count are read only under it.
class RMutex {
public:
  RMutex() = default;

  void lock();
  // Ignored from a thread that does not hold the lock.
  void unlock();

  using Lock = ScopedLock<RMutex, &RMutex::lock, &RMutex::unlock>;

private:
  Mutex mutex;
  CondVar available;
  int count = 0;
  bool locked = false;
  pthread_t owner{};
};

}  // namespace Torvex::MT
