#include "foundation/mt/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include "foundation/mt/cancel_guard.h"
#include "foundation/mt/condition.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/queue.h"
#include "foundation/mt/rmutex.h"
#include "foundation/mt/rwlock.h"
#include "support/function_thread.h"
#include "support/unwind_mark.h"
#include "support/wait.h"

using TestSupport::FunctionThread;
using Torvex::MT::Condition;

TEST(Thread, CancelIsHarmlessBeforeStartAndWhenRepeated) {
  FunctionThread idle([] {});
  idle.cancel();
  idle.cancel();
  EXPECT_FALSE(idle.set_priority(0, false));

  Condition done;
  FunctionThread quick([&] { done.signal(); });
  ASSERT_TRUE(quick.start());
  EXPECT_FALSE(quick.start());
  done.wait();
  quick.cancel();
  quick.cancel();
  EXPECT_FALSE(quick.is_active());
}

TEST(Thread, FinishedBodyIsJoinedWithoutCancel) {
  std::atomic<bool> completed{false};
  {
    FunctionThread thread([&] { completed = true; });
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(TestSupport::wait_until([&] { return !thread.is_active(); }));
  }
  EXPECT_TRUE(completed);
}

namespace {

using TestSupport::UnwindMark;

// A thread blocked in one of the layer's waits; after cancelling it, the lock
// or queue it waited on must still work for everybody else.
struct BlockedWait {
  const char* name;
  // Sets up the state so that `block` blocks; returns the blocking body.
  std::function<std::function<void()>(std::shared_ptr<void>&)> make;
  // Called after the cancel; hangs if the wait left its lock behind.
  std::function<void(std::shared_ptr<void>&)> check;
};

template <class T>
T& as(std::shared_ptr<void>& p) {
  return *static_cast<T*>(p.get());
}

const BlockedWait blocked_waits[] = {
    {"Condition",
     [](std::shared_ptr<void>& s) {
       s = std::make_shared<Condition>();
       return std::function<void()>([&c = as<Condition>(s)] { c.wait(); });
     },
     [](std::shared_ptr<void>& s) {
       as<Condition>(s).signal();
       as<Condition>(s).wait();
     }},
    {"Queue",
     [](std::shared_ptr<void>& s) {
       s = std::make_shared<Torvex::MT::Queue<int>>();
       return std::function<void()>([&q = as<Torvex::MT::Queue<int>>(s)] { q.take(); });
     },
     [](std::shared_ptr<void>& s) {
       auto& q = as<Torvex::MT::Queue<int>>(s);
       q.put(7);
       EXPECT_EQ(q.count(), 1);
       EXPECT_EQ(q.take(), 7);
     }},
    {"RMutex",
     [](std::shared_ptr<void>& s) {
       s = std::make_shared<Torvex::MT::RMutex>();
       as<Torvex::MT::RMutex>(s).lock();
       return std::function<void()>([&m = as<Torvex::MT::RMutex>(s)] { m.lock(); });
     },
     [](std::shared_ptr<void>& s) {
       auto& m = as<Torvex::MT::RMutex>(s);
       m.unlock();
       FunctionThread other([&] {
         m.lock();
         m.unlock();
       });
       ASSERT_TRUE(other.start());
       ASSERT_TRUE(TestSupport::wait_until([&] { return !other.is_active(); }));
     }},
    {"RWLockWriterBehindReader",
     [](std::shared_ptr<void>& s) {
       s = std::make_shared<Torvex::MT::RWLock>();
       as<Torvex::MT::RWLock>(s).lock_reader();
       return std::function<void()>([&l = as<Torvex::MT::RWLock>(s)] { l.lock_writer(); });
     },
     [](std::shared_ptr<void>& s) {
       // The cancelled writer no longer counts as waiting: a fresh reader
       // must get in.
       auto& l = as<Torvex::MT::RWLock>(s);
       l.unlock_reader();
       l.lock_reader();
       l.unlock_reader();
       l.lock_writer();
       l.unlock_writer();
     }},
    {"RWLockReaderBehindWriter",
     [](std::shared_ptr<void>& s) {
       s = std::make_shared<Torvex::MT::RWLock>();
       as<Torvex::MT::RWLock>(s).lock_writer();
       return std::function<void()>([&l = as<Torvex::MT::RWLock>(s)] { l.lock_reader(); });
     },
     [](std::shared_ptr<void>& s) {
       auto& l = as<Torvex::MT::RWLock>(s);
       l.unlock_writer();
       FunctionThread other([&] {
         l.lock_writer();
         l.unlock_writer();
       });
       ASSERT_TRUE(other.start());
       ASSERT_TRUE(TestSupport::wait_until([&] { return !other.is_active(); }));
     }},
};

}  // namespace

TEST(Thread, CancelledWaitUnwindsAndLeavesItsLockFree) {
  for (const BlockedWait& wait : blocked_waits) {
    SCOPED_TRACE(wait.name);
    std::shared_ptr<void> state;
    std::function<void()> block = wait.make(state);
    std::atomic<bool> entered{false}, unwound{false};
    FunctionThread thread([&] {
      UnwindMark mark{unwound};
      entered = true;
      block();
    });
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(TestSupport::wait_until([&] { return entered.load(); }));
    thread.cancel();
    EXPECT_TRUE(unwound);
    wait.check(state);
  }
}

namespace {

// Blocks for good in a system call, below a local whose address is taken
// (which a sanitized build guards with red zones).
__attribute__((noinline)) void pause_below_a_local(std::atomic<bool>& entered) {
  char scratch[256];
  std::memset(scratch, 1, sizeof scratch);
  entered = true;
  for (;;) ::pause();
}

}  // namespace

// A cancel that unwinds past such a frame and then through a clean-up ends
// the thread as any other does, also in a sanitized build.
TEST(Thread, ACancelUnwindsPastFramesWithLocalsIntoACleanUp) {
  std::atomic<bool> entered{false}, unwound{false};
  FunctionThread thread([&] {
    UnwindMark mark{unwound};
    pause_below_a_local(entered);
  });
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(TestSupport::wait_until([&] { return entered.load(); }));
  thread.cancel();
  EXPECT_TRUE(unwound);
}

TEST(Thread, FinishJoinsABodyThatEndsAndCancelsOnlyOneThatDoesNot) {
  struct Case {
    const char* name;
    bool told;  // the owner asks the body to end before finishing it
    double grace;
    bool ended_itself;
  } cases[] = {
      {"Told", true, 30, true},
      {"Deaf", false, 0.05, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Condition told, entered;
    std::atomic<bool> unwound{false};
    FunctionThread thread([&] {
      UnwindMark mark{unwound};
      entered.signal();
      told.wait();
    });
    ASSERT_TRUE(thread.start());
    entered.wait();
    if (c.told) told.signal();
    EXPECT_EQ(thread.finish(c.grace), c.ended_itself);
    EXPECT_FALSE(thread.is_active());
    EXPECT_TRUE(unwound);                 // returned, or unwound by the cancel
    EXPECT_TRUE(thread.finish(c.grace));  // joined already: nothing more
  }
}

TEST(CancelGuard, HoldsACancelOffUntilItsScopeEnds) {
  Condition inside, cancel_sent, never;
  std::atomic<bool> unwound{false}, waited_inside{false}, past_scope{false};
  FunctionThread thread([&] {
    UnwindMark mark{unwound};
    {
      Torvex::MT::CancelGuard hold;
      inside.signal();
      cancel_sent.wait();
      never.wait_for(true, 1000);  // a cancellation point, held off
      waited_inside = true;
    }
    never.wait();  // the pending cancel acts here
    past_scope = true;
  });
  ASSERT_TRUE(thread.start());
  inside.wait();
  pthread_cancel(thread.get_handle());
  cancel_sent.signal();
  ASSERT_TRUE(TestSupport::wait_until([&] { return unwound.load(); }));
  EXPECT_TRUE(waited_inside);
  EXPECT_FALSE(past_scope);
  thread.cancel();  // joins
}
