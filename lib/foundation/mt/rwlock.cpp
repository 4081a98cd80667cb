/*
 * Shares the lock between many readers or one writer, changing all state under one mutex. Writers
 * sleep on readers_done until the last reader leaves, and on writer_done while another writer is
 * in; readers held back sleep on writer_done too. Every wait sits in a loop, as the state may have
 * changed again before the woken thread runs.
 */
#include "foundation/mt/rwlock.h"

namespace Torvex::MT {

namespace {

// Keeps writers_waiting right when a waiting writer is cancelled: a count
// left behind would shut every later reader out, and readers already held
// back by this writer must be woken.
class WaitingWriter {
public:
  WaitingWriter(int& count_, CondVar& readers_wake_) : count(count_), readers_wake(readers_wake_) { ++count; }
  ~WaitingWriter() {
    --count;
    if (!acquired && count == 0) readers_wake.broadcast();
  }
  WaitingWriter(const WaitingWriter&) = delete;
  WaitingWriter& operator=(const WaitingWriter&) = delete;

  void done() { acquired = true; }

private:
  int& count;
  CondVar& readers_wake;
  bool acquired = false;
};

}  // namespace

bool RWLock::held_by_me() const { return writer_active && pthread_equal(writer, pthread_self()); }

void RWLock::lock_reader() {
  Mutex::Lock guard(mutex);
  if (held_by_me()) return;
  // Only a first reader waits. While others are in, a newcomer passes even a waiting writer, so a
  // thread that already reads can take a second read lock without deadlock.
  if (readers == 0) {
    while (writer_active || writers_waiting > 0) writer_done.wait(mutex);
  }
  ++readers;
}

void RWLock::unlock_reader() {
  Mutex::Lock guard(mutex);
  if (held_by_me() || readers == 0) return;
  if (--readers == 0) readers_done.broadcast();
}

void RWLock::lock_writer() {
  Mutex::Lock guard(mutex);
  if (held_by_me()) {
    ++writer_count;
    return;
  }
  {
    WaitingWriter waiting(writers_waiting, writer_done);
    while (readers != 0 || writer_active) {
      if (readers != 0)
        readers_done.wait(mutex);
      else
        writer_done.wait(mutex);
    }
    // The waiting count drops before writer_active is set, but the mutex is held throughout, so no
    // reader can slip in between.
    waiting.done();
  }
  writer = pthread_self();
  writer_active = true;
  writer_count = 1;
}

void RWLock::unlock_writer() {
  Mutex::Lock guard(mutex);
  if (!held_by_me()) return;
  if (--writer_count > 0) return;
  writer_active = false;
  // Wakes readers and writers alike; the readers go back to sleep while writers_waiting is above
  // zero.
  writer_done.broadcast();
}

bool RWLock::writer_waiting() {
  Mutex::Lock guard(mutex);
  return writers_waiting > 0;
}

}  // namespace Torvex::MT
