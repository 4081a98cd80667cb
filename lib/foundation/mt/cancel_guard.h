#pragma once

#include <pthread.h>

namespace Torvex::MT {

// Holds cancellation off for one scope and restores the thread's previous
// state on the way out. For work that must not be cut short at a
// cancellation point inside it: a destructor (where an acted-on cancel ends
// the process) or a protocol step that must finish whole. A cancel that
// arrives meanwhile acts at the next cancellation point after the scope.
// Thread contract: the thread that built it destroys it.
class CancelGuard {
public:
  CancelGuard() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous); }
  ~CancelGuard() { pthread_setcancelstate(previous, nullptr); }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

private:
  int previous = PTHREAD_CANCEL_ENABLE;
};

}  // namespace Torvex::MT
