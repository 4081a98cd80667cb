#pragma once

#include <algorithm>
#include <list>
#include <memory>
#include <vector>

#include "foundation/log/stream.h"
#include "foundation/mt/cancel_guard.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/notifier.h"
#include "foundation/mt/pool_replacer.h"
#include "foundation/mt/pool_thread.h"
#include "foundation/time/clock.h"

namespace Torvex::MT {

// A pool of PoolThreads of type T (constructed from an IPoolReplacer&).
//
// Thread contract: `remove`, `remove_until`, `try_remove`, `wake` and
// `shutdown` from any thread; `replace` only through the pool's replacer, on
// the returning pool thread.
// Lock: `mutex` guards `spare`, `busy`, `retiring` and `shut_down`. It is
// never held while a thread is stopped (by `shutdown` or `replace`): a
// thread that returns from its job meanwhile must be able to take it, see
// the pool shut down and leave.
// Lock order: `returned`'s own mutex, then `mutex` (a waiting remover looks
// at the lists under both); `returned` is notified with `mutex` released.
// The pool owns every thread in both lists.
template <class T>
class ThreadPool {
public:
  ThreadPool(unsigned min_spare_, unsigned max_threads_, bool realtime_)
      : min_spare(min_spare_), max_threads(max_threads_), realtime(realtime_), replacer(*this) {
    Mutex::Lock guard(mutex);
    fill();
  }

  // Seconds a thread told to die at shut-down has to end by itself.
  static constexpr double SHUTDOWN_GRACE = 0.05;

  ~ThreadPool() { shutdown(); }

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Seconds between a pool's tries to create a thread the system refused:
  // nothing tells it when the system has room again.
  static constexpr double CREATE_RETRY = 0.1;

  // An idle thread, waiting while the pool is at its cap until one comes
  // back; null once the pool is shut down.
  T* remove() {
    const Time::Clock& clock = Time::Clock::system();
    for (;;) {
      if (T* thread = remove_until(clock, clock.monotonic() + CREATE_RETRY, [] { return false; })) return thread;
      Mutex::Lock guard(mutex);
      if (shut_down) return nullptr;
    }
  }

  // As remove, but the wait also ends, with null, once `clock` reaches
  // `deadline` or `stop()` is true; `stop` is looked at when the wait
  // begins, when a thread comes back and after `wake`, each time before a
  // thread is looked for, so that a stop that depends on threads coming
  // back never misses one that came back meanwhile.
  template <class Stop>
  T* remove_until(const Time::Clock& clock, double deadline, Stop stop) {
    T* thread = nullptr;
    returned.wait_until(clock, deadline, [&] {
      const bool stopping = stop();
      bool wait = false;
      thread = take(wait);
      return thread || !wait || stopping;
    });
    return thread;
  }

  // An idle thread if one can be had at once, else null.
  T* try_remove() {
    bool wait = false;
    return take(wait);
  }

  // Makes the removers waiting in remove_until look at their `stop` again.
  void wake() { returned.notify(); }

  // Stops and destroys every thread, once. A thread still busy 50 ms after
  // being told to die is cancelled.
  void shutdown() {
    std::list<T*> threads;
    {
      Mutex::Lock guard(mutex);
      if (shut_down) return;
      shut_down = true;
      threads.splice(threads.end(), busy);
      threads.splice(threads.end(), spare);
    }
    // A remover waiting for a thread gets null now.
    returned.notify();
    for (T* thread : threads) thread->die(false);
    for (T* thread : threads) {
      // Cancelled before the derived members go: the job may still use them.
      thread->finish(SHUTDOWN_GRACE);
      delete thread;
    }
  }

  // The replace step: `thread` hands itself back after its job. Spare
  // threads beyond min_spare are kept while as many are busy, so that a
  // burst of jobs does not create and end a thread for each; they end once
  // the load falls.
  void replace(T* thread) {
    // Owned here until stopped, so that a cancellation at shut-down still
    // destroys them.
    std::vector<std::unique_ptr<T>> surplus;
    {
      Mutex::Lock guard(mutex);
      if (shut_down) return;
      busy.remove(thread);
      const std::size_t kept = std::max<std::size_t>(min_spare, busy.size());
      while (min_spare > 0 && !spare.empty() && spare.size() >= kept) {
        surplus.emplace_back(spare.back());
        spare.pop_back();
      }
      spare.push_back(thread);
      retiring += surplus.size();
    }
    returned.notify();
    if (surplus.empty()) return;
    // Stopped outside the lock: a busy machine may take a while to run a
    // dying thread, and every other returning thread and every remover
    // would wait for the lock meanwhile.
    const std::size_t ended = surplus.size();
    {
      // And whole: a shut-down that cancelled this thread in the middle of
      // a join would have the destructor join again, which the thread
      // sanitizer takes for a join of a thread it has forgotten.
      CancelGuard whole;
      for (auto& idle : surplus) idle->die(true);
      surplus.clear();
    }
    {
      Mutex::Lock guard(mutex);
      retiring -= ended;
    }
    // A remover waiting at the cap may make a thread now.
    returned.notify();
  }

  // Counts for status and tests.
  size_t spare_count() {
    Mutex::Lock guard(mutex);
    return spare.size();
  }
  size_t busy_count() {
    Mutex::Lock guard(mutex);
    return busy.size();
  }
  // Threads counted against the cap that are not spare: busy ones and
  // those being ended.
  size_t out_count() {
    Mutex::Lock guard(mutex);
    return busy.size() + retiring;
  }

private:
  // `wait` tells the caller whether waiting could help.
  T* take(bool& wait) {
    Mutex::Lock guard(mutex);
    wait = false;
    if (shut_down) return nullptr;
    fill();
    if (spare.empty()) {
      wait = true;
      return nullptr;
    }
    T* thread = spare.front();
    spare.pop_front();
    busy.push_back(thread);
    return thread;
  }

  // Under the mutex. A thread whose creation failed is dropped, never listed:
  // a job given to it would never run. `remove` then waits for a busy one to
  // come back, trying again now and then.
  void fill() {
    const size_t wanted = std::max<size_t>(min_spare, 1);
    while (spare.size() < wanted && (max_threads == 0 || spare.size() + busy.size() + retiring < max_threads)) {
      T* thread = new T(replacer);
      if (!thread->is_running()) {
        delete thread;
        Log::Error() << "Can't create a pool thread\n";
        return;
      }
      if (realtime) thread->set_priority(10, true);
      spare.push_back(thread);
    }
  }

  Mutex mutex;
  const unsigned min_spare;
  const unsigned max_threads;
  const bool realtime;
  std::list<T*> spare;
  std::list<T*> busy;
  std::size_t retiring = 0;  // stopped by `replace` outside the lock; counted against max_threads
  PoolReplacer<T> replacer;
  bool shut_down = false;
  Notifier returned;  // a thread came back, the pool shut down, or `wake`
};

}  // namespace Torvex::MT
