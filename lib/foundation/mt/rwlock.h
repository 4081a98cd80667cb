#pragma once

#include <pthread.h>

#include "foundation/mt/cond_var.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/scoped_lock.h"

namespace Torvex::MT {

// A read/write lock that prefers writers and is re-entrant for its writer:
// the thread holding the write lock may take it again and may take read
// locks, which are neither counted nor waited for. A reader must not ask for
// the write lock (it would wait for its own read lock for ever).
// A new reader waits while a writer holds or waits for the lock, unless
// other readers are already in.
//
// Thread contract: any thread. Lock: `mutex` guards every field.
class RWLock {
public:
  RWLock() = default;

  void lock_reader();
  void unlock_reader();
  void lock_writer();
  void unlock_writer();
  // Whether a thread waits for the write lock right now; for tests that
  // must know a writer is held back before they go on.
  bool writer_waiting();

  using Reader = ScopedLock<RWLock, &RWLock::lock_reader, &RWLock::unlock_reader>;
  using Writer = ScopedLock<RWLock, &RWLock::lock_writer, &RWLock::unlock_writer>;

private:
  // Under `mutex`.
  bool held_by_me() const;

  Mutex mutex;
  int readers = 0;
  CondVar readers_done;
  int writers_waiting = 0;
  bool writer_active = false;
  CondVar writer_done;
  int writer_count = 0;
  pthread_t writer{};
};

}  // namespace Torvex::MT
