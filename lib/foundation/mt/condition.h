#pragma once

#include "foundation/mt/cond_var.h"
#include "foundation/mt/mutex.h"

namespace Torvex::MT {

// A boolean that threads can wait for; false after construction.
// Thread contract: any thread may wait and signal. `clear` is for a user
// that knows no other thread is signalling at the same time.
// Lock: `mutex` guards `flag`.
class Condition {
public:
  Condition() = default;

  // Blocks until the flag equals `value`.
  void wait(bool value = true);
  // As wait, for at most `microseconds`; whether the flag equals `value`.
  bool wait_for(bool value, unsigned long microseconds);
  // Sets the flag if it is not set yet and wakes one waiter.
  void signal();
  void clear();
  bool is_set();

private:
  bool flag = false;
  CondVar cond;
  Mutex mutex;
};

}  // namespace Torvex::MT
