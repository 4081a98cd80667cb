#include "foundation/mt/condition.h"

namespace Torvex::MT {

void Condition::wait(bool value) {
  Mutex::Lock guard(mutex);
  while (flag != value) cond.wait(mutex);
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
