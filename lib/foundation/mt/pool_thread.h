#pragma once

#include <atomic>

#include "foundation/mt/condition.h"
#include "foundation/mt/ipool_replacer.h"
#include "foundation/mt/thread.h"

namespace Torvex::MT {

// A long-lived thread that sleeps until it is kicked, runs one job (`run`)
// and hands itself back to its replacer.
//
// Thread contract: the thread that took it from the pool fills in the job
// data and calls `kick`; `die` is called by the pool (or the owner); `run`
// runs on the pool thread without any pool lock held.
// The POSIX thread is created by the constructor; `is_running()` is false
// when that failed, and such a thread must never be handed out.
class PoolThread : public Thread {
public:
  explicit PoolThread(IPoolReplacer& replacer);
  ~PoolThread() override;

  // One job.
  void run() override = 0;

  void kick() { kicked.signal(); }
  // Tells the thread to end after its current job (at once when idle);
  // with `wait`, joins it.
  virtual void die(bool wait);

private:
  static void* entry(void* arg);
  void loop();

  IPoolReplacer& replacer;
  Condition kicked;
  std::atomic<bool> dying{false};
  PoolThread* self_ptr = nullptr;
};

}  // namespace Torvex::MT
