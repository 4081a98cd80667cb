#pragma once

namespace Torvex::MT {

// Holds a lock for one scope: `Acquire` on construction, `Release` on
// destruction. Cancellation in C++ unwinds, so the lock is also released
// when its thread is cancelled inside the scope.
template <class L, void (L::*Acquire)(), void (L::*Release)()>
class ScopedLock {
public:
  explicit ScopedLock(L& lock_) : lock(lock_) { (lock.*Acquire)(); }
  ~ScopedLock() { (lock.*Release)(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

private:
  L& lock;
};

}  // namespace Torvex::MT
