#pragma once

#include <pthread.h>

#include "foundation/mt/scoped_lock.h"

namespace Torvex::MT {

// A plain, non-recursive POSIX mutex.
// Thread contract: any thread; the thread that locked it unlocks it.
class Mutex {
public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  // Takes it only if it is free; true when it did.
  bool try_lock();
  void unlock();

  // For the condition variables of this layer only.
  pthread_mutex_t& native() { return mutex; }

  using Lock = ScopedLock<Mutex, &Mutex::lock, &Mutex::unlock>;

private:
  pthread_mutex_t mutex;
};

}  // namespace Torvex::MT
