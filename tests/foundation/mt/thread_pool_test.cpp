#include "foundation/mt/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <vector>

#include "foundation/mt/condition.h"
#include "foundation/mt/sleep.h"
#include "support/fake_clock.h"
#include "support/function_thread.h"
#include "support/unwind_mark.h"
#include "support/wait.h"

using TestSupport::wait_until;
using Torvex::MT::Condition;

namespace {

using TestSupport::UnwindMark;

// A pool thread whose job is a function set by whoever took it.
class JobThread : public Torvex::MT::PoolThread {
public:
  explicit JobThread(Torvex::MT::IPoolReplacer& replacer_) : PoolThread(replacer_) {}
  ~JobThread() override { cancel(); }
  void run() override {
    job();
    ++jobs_done;
  }
  std::function<void()> job = [] {};
  std::atomic<int> jobs_done{0};
};

using Pool = Torvex::MT::ThreadPool<JobThread>;

void give(JobThread* thread, std::function<void()> job) {
  thread->job = std::move(job);
  thread->kick();
}

// Waits until the pool has taken every thread back.
bool all_back(Pool& pool) {
  return wait_until([&] { return pool.busy_count() == 0; });
}

}  // namespace

TEST(ThreadPool, WithoutMinSpareGrowsOnDemandAndTrimsNothing) {
  Pool pool(0, 0, false);
  EXPECT_EQ(pool.spare_count(), 1u);
  JobThread* a = pool.remove();
  JobThread* b = pool.remove();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  give(a, [] {});
  give(b, [] {});
  ASSERT_TRUE(all_back(pool));
  EXPECT_EQ(pool.spare_count(), 2u);
}

TEST(ThreadPool, ReturningThreadsTrimTheSpareListToMinSpare) {
  Pool pool(2, 0, false);
  EXPECT_EQ(pool.spare_count(), 2u);
  std::vector<JobThread*> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(pool.remove());
  EXPECT_EQ(std::set<JobThread*>(taken.begin(), taken.end()).size(), 3u);
  // One at a time, so that each return sees the spare list the last one left.
  for (size_t i = 0; i < taken.size(); ++i) {
    give(taken[i], [] {});
    ASSERT_TRUE(wait_until([&] { return pool.busy_count() == taken.size() - i - 1; }));
    EXPECT_LE(pool.spare_count(), 2u);
  }
  EXPECT_EQ(pool.spare_count(), 2u);
  // Each return ended the most recently parked thread, so the last thread
  // back is idle, behind the one that was never handed out.
  JobThread* never_used = pool.remove();
  EXPECT_FALSE(std::set<JobThread*>(taken.begin(), taken.end()).count(never_used));
  EXPECT_EQ(pool.remove(), taken.back());
}

// In a burst, a thread that comes back stays while as many others are
// busy, rather than each job making and ending a thread; the surplus ends
// as the load falls.
TEST(ThreadPool, SparesBeyondMinSpareStayWhileAsManyAreBusy) {
  Pool pool(1, 0, false);
  std::vector<JobThread*> taken;
  for (int i = 0; i < 6; ++i) taken.push_back(pool.remove());
  const size_t spare_after_each_return[] = {1, 2, 3, 2, 1, 1};
  for (size_t i = 0; i < taken.size(); ++i) {
    give(taken[i], [] {});
    ASSERT_TRUE(wait_until([&] { return pool.busy_count() == taken.size() - i - 1; }));
    EXPECT_EQ(pool.spare_count(), spare_after_each_return[i]) << "after return " << i;
  }
}

TEST(ThreadPool, CappedPoolWaitsForTheBusyThread) {
  EXPECT_EQ(Pool(3, 2, false).spare_count(), 2u);
  Pool pool(0, 1, false);
  JobThread* only = pool.remove();
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(pool.try_remove(), nullptr);

  Condition release;
  std::atomic<JobThread*> second{nullptr};
  TestSupport::FunctionThread waiter([&] { second = pool.remove(); });
  ASSERT_TRUE(waiter.start());
  give(only, [&] { release.wait(); });
  Torvex::MT::sleep_us(20000);
  EXPECT_EQ(second.load(), nullptr);
  release.signal();
  ASSERT_TRUE(wait_until([&] { return second.load() != nullptr; }));
  EXPECT_EQ(second.load(), only);
}

// A capped pool with its one thread busy: each way out of the wait in
// remove_until, and remove's wait ended by a shut-down.
TEST(ThreadPool, AWaitForAThreadEndsByDeadlineStopOrShutdown) {
  Pool pool(0, 1, false);
  JobThread* only = pool.remove();
  ASSERT_NE(only, nullptr);
  TestSupport::FakeClock clock;

  std::atomic<bool> done{false};
  const double deadline = clock.monotonic() + 5;
  TestSupport::FunctionThread late([&] {
    EXPECT_EQ(pool.remove_until(clock, deadline, [] { return false; }), nullptr);
    done = true;
  });
  ASSERT_TRUE(late.start());
  clock.advance(4);
  Torvex::MT::sleep_us(20000);
  EXPECT_FALSE(done.load());
  clock.advance(1);
  ASSERT_TRUE(wait_until([&] { return done.load(); }));

  std::atomic<bool> stop{false};
  done = false;
  TestSupport::FunctionThread stopped([&] {
    EXPECT_EQ(pool.remove_until(clock, clock.monotonic() + 5, [&] { return stop.load(); }), nullptr);
    done = true;
  });
  ASSERT_TRUE(stopped.start());
  stop = true;
  pool.wake();
  ASSERT_TRUE(wait_until([&] { return done.load(); }));

  done = false;
  TestSupport::FunctionThread waiter([&] {
    EXPECT_EQ(pool.remove(), nullptr);
    done = true;
  });
  ASSERT_TRUE(waiter.start());
  Torvex::MT::sleep_us(20000);
  EXPECT_FALSE(done.load());
  pool.shutdown();
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
}

TEST(ThreadPool, DieWithoutWaitLetsTheJobFinishAndKeepsTheThreadOut) {
  Pool pool(1, 0, false);
  JobThread* t = pool.remove();
  Condition started, go;
  give(t, [&] {
    started.signal();
    go.wait();
  });
  started.wait();
  t->die(false);
  go.signal();
  ASSERT_TRUE(wait_until([&] { return !t->is_active(); }));
  EXPECT_EQ(t->jobs_done, 1);
  EXPECT_EQ(pool.busy_count(), 1u);
}

TEST(ThreadPool, ShutdownCancelsAStuckJob) {
  std::atomic<bool> unwound{false};
  Condition started, never;
  {
    Pool pool(1, 0, false);
    JobThread* t = pool.remove();
    give(t, [&] {
      UnwindMark mark{unwound};
      started.signal();
      never.wait();
    });
    started.wait();
  }
  EXPECT_TRUE(unwound);
}

TEST(ThreadPool, RemoveOnAShutDownPoolGivesNull) {
  Pool pool(1, 0, false);
  pool.shutdown();
  EXPECT_EQ(pool.remove(), nullptr);
  EXPECT_EQ(pool.try_remove(), nullptr);
  pool.shutdown();
}

namespace {

// A pool thread that, on its way back to the pool, waits until the pool has
// begun to shut it down: the hand-back then meets a shutdown in progress.
class LateReturner : public Torvex::MT::PoolThread {
public:
  explicit LateReturner(Torvex::MT::IPoolReplacer& replacer_)
      : PoolThread(hook), hook(replacer_, returning, told_to_die) {}
  ~LateReturner() override { cancel(); }
  void run() override {}
  void die(bool wait) override {
    told_to_die.signal();
    PoolThread::die(wait);
  }
  Condition returning, told_to_die;

private:
  struct Hook : Torvex::MT::IPoolReplacer {
    Hook(Torvex::MT::IPoolReplacer& real_, Condition& returning_, Condition& told_to_die_)
        : real(real_), returning(returning_), told_to_die(told_to_die_) {}
    void replace(Torvex::MT::PoolThread* thread) override {
      returning.signal();
      told_to_die.wait();
      real.replace(thread);
    }
    Torvex::MT::IPoolReplacer& real;
    Condition& returning;
    Condition& told_to_die;
  } hook;
};

}  // namespace

TEST(ThreadPool, ShutdownDoesNotBlockAThreadHandingItselfBack) {
  Torvex::MT::ThreadPool<LateReturner> pool(1, 0, false);
  LateReturner* t = pool.remove();
  t->kick();
  t->returning.wait();
  pool.shutdown();
  EXPECT_EQ(pool.busy_count(), 0u);
}

// Threads that hand themselves back while the pool shuts down must neither
// block the shutdown nor touch the emptied lists.
TEST(ThreadPool, ShutdownWhileJobsReturn) {
  for (int round = 0; round < 30; ++round) {
    Pool pool(1, 4, false);
    for (int i = 0; i < 4; ++i) {
      JobThread* t = pool.try_remove();
      if (!t) break;
      give(t, [i] { Torvex::MT::sleep_us(100 * i); });
    }
    pool.shutdown();
    EXPECT_EQ(pool.spare_count() + pool.busy_count(), 0u);
  }
}
