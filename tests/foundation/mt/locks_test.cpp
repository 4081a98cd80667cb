/*
 * Runs a second thread against the test's own to check the locks, the queue and the timed flag
 * wait. In the blocking tests the other thread sets an atomic once it gets through; the test gives
 * it time with settle(), expects no change, then frees the lock and polls with wait_until. A
 * settle() that is too short can only let a faulty lock pass, not fail a working one. Locks and
 * flags are declared before the threads that use them, so they are destroyed after them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "foundation/mt/condition.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/queue.h"
#include "foundation/mt/rmutex.h"
#include "foundation/mt/rwlock.h"
#include "foundation/mt/sleep.h"
#include "support/function_thread.h"
#include "support/wait.h"

using TestSupport::FunctionThread;
using TestSupport::wait_until;

namespace {

// Long enough for a thread that is not blocked to get through its lock.
void settle() { Torvex::MT::sleep_us(20000); }

}  // namespace

TEST(RWLock, WriterReentersAndReadsUnderItsWriteLock) {
  Torvex::MT::RWLock lock;
  // Leaves three write holds in place, since each round releases only its read lock. A read lock
  // that waited for the thread's own write lock would hang here.
  for (int i = 0; i < 3; ++i) {
    lock.lock_writer();
    lock.lock_reader();
    lock.unlock_reader();
  }
  std::atomic<bool> got{false};
  FunctionThread other([&] {
    lock.lock_writer();
    got = true;
    lock.unlock_writer();
  });
  ASSERT_TRUE(other.start());
  // Two of the three holds go, so the other thread must still be shut out; the third unlock lets
  // it in.
  lock.unlock_writer();
  lock.unlock_writer();
  settle();
  EXPECT_FALSE(got);
  lock.unlock_writer();
  EXPECT_TRUE(wait_until([&] { return got.load(); }));
}

TEST(RWLock, WaitingWriterLetsReadersInOnlyWhileReadersHoldTheLock) {
  Torvex::MT::RWLock lock;
  lock.lock_reader();
  std::atomic<int> step{0};
  FunctionThread writer([&] {
    lock.lock_writer();
    step = 1;
    lock.unlock_writer();
  });
  ASSERT_TRUE(writer.start());
  // Gives the writer time to start waiting; otherwise the second reader might simply arrive before
  // it and prove nothing.
  settle();

  // A second reader joins the first even though a writer waits.
  std::atomic<bool> second_in{false};
  FunctionThread second([&] {
    lock.lock_reader();
    second_in = true;
    lock.unlock_reader();
  });
  ASSERT_TRUE(second.start());
  EXPECT_TRUE(wait_until([&] { return second_in.load(); }));
  // The second reader may have left by now, but the first still holds the lock, so the writer
  // stays out.
  EXPECT_EQ(step, 0);

  lock.unlock_reader();
  EXPECT_TRUE(wait_until([&] { return step == 1; }));
}

TEST(RWLock, NewReaderWaitsForTheWriter) {
  Torvex::MT::RWLock lock;
  lock.lock_writer();
  std::atomic<bool> read{false};
  FunctionThread reader([&] {
    lock.lock_reader();
    read = true;
    lock.unlock_reader();
  });
  ASSERT_TRUE(reader.start());
  settle();
  EXPECT_FALSE(read);
  lock.unlock_writer();
  EXPECT_TRUE(wait_until([&] { return read.load(); }));
}

// Writers change two counters in two steps, re-entering their lock between
// them; nobody may ever see the counters differ.
TEST(RWLock, ExcludesUnderContention) {
  Torvex::MT::RWLock lock;
  // Plain longs on purpose: only the lock keeps them consistent. They are read without it at the
  // end, once every thread has finished.
  long a = 0, b = 0;
  std::atomic<int> torn{0};
  std::vector<std::unique_ptr<FunctionThread>> threads;
  for (int i = 0; i < 8; ++i) {
    // Even numbers write, so 0, 2, 4 and 6 give four writers of 2000 rounds each: 8000 in both
    // counters.
    const bool writer = i % 2 == 0;
    threads.push_back(std::make_unique<FunctionThread>([&, writer] {
      for (int n = 0; n < 2000; ++n) {
        if (writer) {
          Torvex::MT::RWLock::Writer outer(lock);
          ++a;
          // If re-entering let go of the outer hold even briefly, a reader could see a one ahead
          // of b.
          Torvex::MT::RWLock::Writer inner(lock);
          Torvex::MT::RWLock::Reader read(lock);
          ++b;
        } else {
          Torvex::MT::RWLock::Reader read(lock);
          if (a != b) ++torn;
        }
      }
    }));
    ASSERT_TRUE(threads.back()->start());
  }
  for (auto& t : threads) ASSERT_TRUE(wait_until([&] { return !t->is_active(); }, 60));
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(a, 4 * 2000);
  EXPECT_EQ(b, a);
}

TEST(Mutex, TryLockTakesItOnlyWhenFree) {
  Torvex::MT::Mutex mutex;
  // -1 means that no attempt has answered yet; 0 or 1 is what try_lock returned.
  std::atomic<int> got{-1};
  const auto try_from_another = [&] {
    FunctionThread other([&] {
      got = mutex.try_lock();
      if (got) mutex.unlock();
    });
    EXPECT_TRUE(other.start());
    EXPECT_TRUE(wait_until([&] { return got.load() != -1; }, 10));
    return got.exchange(-1) == 1;
  };
  mutex.lock();
  EXPECT_FALSE(try_from_another());
  mutex.unlock();
  EXPECT_TRUE(try_from_another());
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_FALSE(try_from_another());
  mutex.unlock();
}

TEST(RMutex, OtherThreadGetsItOnlyAfterTheLastUnlock) {
  Torvex::MT::RMutex mutex;
  mutex.lock();
  mutex.lock();
  std::atomic<bool> got{false};
  FunctionThread other([&] {
    Torvex::MT::RMutex::Lock guard(mutex);
    got = true;
  });
  ASSERT_TRUE(other.start());
  mutex.unlock();
  settle();
  EXPECT_FALSE(got);
  mutex.unlock();
  EXPECT_TRUE(wait_until([&] { return got.load(); }));
}

TEST(RMutex, UnlockFromAnotherThreadIsIgnored) {
  Torvex::MT::RMutex mutex;
  mutex.lock();
  FunctionThread stranger([&] { mutex.unlock(); });
  ASSERT_TRUE(stranger.start());
  // The stranger must have ended before the next thread tries, so that its unlock is known to have
  // come first.
  ASSERT_TRUE(wait_until([&] { return !stranger.is_active(); }));
  std::atomic<bool> got{false};
  FunctionThread other([&] {
    mutex.lock();
    got = true;
    mutex.unlock();
  });
  ASSERT_TRUE(other.start());
  settle();
  EXPECT_FALSE(got);
  // The owner's single unlock is still enough: the stranger's call left the hold as it was.
  mutex.unlock();
  EXPECT_TRUE(wait_until([&] { return got.load(); }));
}

TEST(Queue, TakeBlocksUntilPutAndKeepsOrder) {
  Torvex::MT::Queue<int> queue;
  std::vector<int> taken;
  FunctionThread consumer([&] {
    for (int i = 0; i < 3; ++i) taken.push_back(queue.take());
  });
  ASSERT_TRUE(consumer.start());
  settle();
  EXPECT_TRUE(taken.empty());
  EXPECT_FALSE(queue.poll());
  for (int v : {5, 1, 9}) queue.put(v);
  // The consumer fills a plain vector, so its contents are compared only after that thread has
  // ended.
  ASSERT_TRUE(wait_until([&] { return !consumer.is_active(); }));
  EXPECT_EQ(taken, (std::vector<int>{5, 1, 9}));
  EXPECT_EQ(queue.count(), 0);
}

// A timed wait answers whether the flag got the wanted value: false only
// when it ran out, true at once when the flag already has it.
TEST(Condition, TimedWaitReportsTheFlag) {
  Torvex::MT::Condition flag;
  EXPECT_FALSE(flag.wait_for(true, 1000));
  EXPECT_TRUE(flag.wait_for(false, 60000000));
  flag.signal();
  EXPECT_TRUE(flag.wait_for(true, 60000000));
  // The successful wait for true did not clear the flag, so a wait for false still runs out.
  EXPECT_FALSE(flag.wait_for(false, 1000));
}

// A signal from another thread ends the wait long before its time-out.
TEST(Condition, TimedWaitEndsOnSignal) {
  Torvex::MT::Condition flag;
  // -1 while the wait lasts, then 1 for the flag or 0 for a time-out, so the three cases stay
  // apart.
  std::atomic<int> woken{-1};
  FunctionThread waiter([&] { woken = flag.wait_for(true, 60000000) ? 1 : 0; });
  ASSERT_TRUE(waiter.start());
  settle();
  EXPECT_EQ(woken.load(), -1);
  flag.signal();
  ASSERT_TRUE(wait_until([&] { return woken.load() >= 0; }));
  EXPECT_EQ(woken.load(), 1);
}
