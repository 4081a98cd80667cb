// Figures for the thread layer and the log chain: pool hand-outs, lock
// round trips and log lines per second.
#include <chrono>
#include <cstdio>
#include <fstream>

#include "foundation/log/distributor.h"
#include "foundation/log/level_filter.h"
#include "foundation/log/stream.h"
#include "foundation/log/stream_channel.h"
#include "foundation/log/timestamp_filter.h"
#include "foundation/mt/condition.h"
#include "foundation/mt/rmutex.h"
#include "foundation/mt/rwlock.h"
#include "foundation/mt/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs body count times in a row on the calling thread and times the whole run, so whatever body
// constructs is part of the figure. For example, 20000 rounds in 0.5 s print 40000 per second.
template <class F>
void measure(const char* what, long count, F body) {
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) body();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-40s %12.0f per second (%ld in %.3f s)\n", what, static_cast<double>(count) / seconds, count, seconds);
}

class Job : public Torvex::MT::PoolThread {
public:
  explicit Job(Torvex::MT::IPoolReplacer& replacer_) : PoolThread(replacer_) {}
  // Cancels here rather than leaving it to the base class, because once this destructor returns,
  // the Job part that run() works with is gone.
  ~Job() override { cancel(); }
  void run() override { done->signal(); }
  Torvex::MT::Condition* done = nullptr;
};

}  // namespace

int main() {
  {
    Torvex::MT::ThreadPool<Job> pool(2, 0, false);
    measure("pool hand-out, job and hand-back", 20000, [&] {
      // A new condition each round, so a signal from an earlier job cannot end this wait.
      Torvex::MT::Condition done;
      Job* job = pool.remove();
      // Must be set before kick(), since run() dereferences done on the pool's thread.
      job->done = &done;
      job->kick();
      done.wait();
    });
  }

  Torvex::MT::RWLock rwlock;
  // The guard's scope is the lambda body, so each round is one lock and one unlock. No other
  // thread uses this lock, so the figure is the uncontended cost.
  measure("read lock and unlock", 2000000, [&] { Torvex::MT::RWLock::Reader guard(rwlock); });
  measure("write lock and unlock", 2000000, [&] { Torvex::MT::RWLock::Writer guard(rwlock); });
  Torvex::MT::RMutex rmutex;
  measure("recursive lock and unlock", 2000000, [&] { Torvex::MT::RMutex::Lock guard(rmutex); });

  std::ofstream null("/dev/null");
  // The chain is built from its far end backwards, as each filter takes a reference to the next
  // stage, which must outlive it.
  Torvex::Log::StreamChannel channel(null);
  Torvex::Log::TimestampFilter stamp(channel, "%a %d %b %H:%M:%*S [%*L]: ");
  Torvex::Log::LevelFilter level(stamp, 2);
  Torvex::Log::logger.connect(&level);
  measure("summary lines to /dev/null", 200000, [] { Torvex::Log::Summary() << "Stream rtsp#1 (1f) started\n"; });
  measure("detail lines dropped by the level", 200000, [] { Torvex::Log::Detail() << "Stream rtsp#1 (1f) tick\n"; });
  // The logger is global while the filter is a local of main, so it is detached before the chain
  // is destroyed.
  Torvex::Log::logger.disconnect(&level);
  return 0;
}
