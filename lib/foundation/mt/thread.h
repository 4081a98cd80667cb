#pragma once

#include <pthread.h>

#include <atomic>

#include "foundation/mt/condition.h"

namespace Torvex::MT {

// An object whose `run` executes on a thread of its own.
//
// Thread contract: `start`, `cancel` and `set_priority` are called by the
// owner, one thread at a time; `run` runs on the new thread.
//
// Cancellation unwinds the body through its destructors (glibc's forced
// unwind), so a body must release its locks by RAII and must not swallow the
// unwind with `catch (...)` without rethrowing. The base destructor cancels
// and joins, but by then the derived members are gone: a derived class whose
// `run` uses its own members calls `cancel()` first in its own destructor.
class Thread {
public:
  Thread() = default;
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The thread's body.
  virtual void run() = 0;

  // False when the thread cannot be created; nothing changes then.
  bool start();
  // Cancels the thread if its body is still running, then joins it once.
  void cancel();
  // For an owner that has already asked the body to end (a flag, a wake-up,
  // a shut-down descriptor): waits up to `seconds` for it to return and
  // joins it; cancels it only when it has not, as the last resort. True
  // when the body ended by itself (or never ran).
  bool finish(double seconds);
  // SCHED_RR when realtime, else SCHED_OTHER; false when refused or not started.
  bool set_priority(int priority, bool realtime);

  bool is_running() const { return running; }
  bool is_active() const { return active; }
  // The POSIX thread, for thread-directed signals; valid while running.
  pthread_t get_handle() const { return handle; }

protected:
  // Creates the POSIX thread running `entry(arg)`; sets running and active
  // when it succeeds.
  bool spawn(void* (*entry)(void*), void* arg);
  // Joins the thread unless it has been joined already.
  void join();
  // Called by the thread itself when its body has finished.
  void finished() {
    active = false;
    ended.signal();
  }

private:
  friend void* _thread_start(void* arg);

  bool running = false;
  std::atomic<bool> active{false};
  Condition ended;  // set when the body has returned
  bool joined = false;
  pthread_t handle{};
  Thread* self = nullptr;
};

// The entry function handed to thread creation: `arg` is the address of a
// Thread's self field.
void* _thread_start(void* arg);

}  // namespace Torvex::MT
