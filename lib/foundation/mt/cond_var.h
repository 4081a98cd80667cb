#pragma once

#include <pthread.h>

#include "foundation/mt/mutex.h"

namespace Torvex::MT {

// The POSIX condition variable under the locks and queues of this layer.
// Thread contract: any thread, always with its mutex held.
// `wait` must be called with the mutex held through a Mutex::Lock: a thread
// cancelled in the wait wakes holding the mutex, and the unwinding guard
// releases it (once).
class CondVar {
public:
  CondVar();
  ~CondVar();
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mutex);
  // As wait, for at most `microseconds` of the monotonic clock (a change of
  // the wall clock neither shortens nor stretches it); false on time-out.
  bool wait_for(Mutex& mutex, unsigned long microseconds);
  void signal();
  void broadcast();

private:
  pthread_cond_t cond;
};

}  // namespace Torvex::MT
