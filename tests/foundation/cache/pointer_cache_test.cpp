/*
 * Drives the pointer cache through a subclass whose clock is a plain field and whose expiry answer
 * is a replaceable function, so idle times are exact to the second. Stored objects write to a log
 * when destroyed, and first use a second thread to find out whether the cache's lock is free, so a
 * deletion made under the lock leaves different text. The tidy tests move the clock, call `tidy`,
 * then compare the offered pairs, the log and what `lookup` still finds. Objects hold references
 * to both cache and log, which therefore have to outlive them.
 */
#include "foundation/cache/pointer_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/cache/no_evictor_policy.h"
#include "foundation/cache/use_timeout_pointer_cache.h"
#include "foundation/cache/use_timeout_tidy_policy.h"
#include "support/function_thread.h"
#include "support/wait.h"

namespace {

// The cache is defined in terms of `Tracked` and `Tracked` refers back to the cache, so the name
// has to be known before either body.
struct Tracked;

using Policy = Torvex::Cache::UseTimeoutTidyPolicy<int, Tracked>;
using TableBase = Torvex::Cache::PointerCache<int, Tracked, Policy, Torvex::Cache::NoEvictorPolicy<int, Tracked>>;

// A cache with a hand-set clock and a scripted `expire`.
class TestCache : public TableBase {
public:
  explicit TestCache(int max_size_ = 0) : TableBase(max_size_) {}
  ~TestCache() override {
    // `clear` deletes under the lock by design; do not wait for it.
    closing = true;
    // Done here and not left to the base destructor, because ~Tracked reads `closing`, which no
    // longer exists once the derived part is gone.
    clear();
  }

  void set_timeout(int seconds) { tidy_policy.set_timeout(seconds); }
  // True when another thread can take the read lock now.
  bool lock_free_elsewhere() {
    // The probe needs a thread of its own: the thread that holds the write lock can still enter
    // `lookup`, as the last test shows, so asking from the same thread would prove nothing.
    TestSupport::FunctionThread reader([this] { size(); });
    if (!reader.start()) return false;
    // The time limit turns a held lock into a false result instead of an endless wait.
    return TestSupport::wait_until([&] { return !reader.is_active(); }, 1.0);
  }

  bool closing = false;
  time_t clock = 1000;
  // Id and idle time of each object passed to `expire`, in call order, refused ones included.
  std::vector<std::pair<int, time_t>> offered;
  std::function<bool(Tracked*)> on_expire = [](Tracked*) { return true; };

protected:
  time_t now() const override { return clock; }
  bool expire(Tracked* object, time_t idle) override;
};

// Records its deletion, and whether the cache's lock was free at that time.
struct Tracked {
  // Keeps references only, so the cache and the log must still be alive when the object is
  // deleted.
  Tracked(int id_, TestCache& cache_, std::vector<std::string>& log_) : id(id_), cache(cache_), log(log_) {}
  ~Tracked() {
    // `closing` is tested first, so no probe thread starts during teardown. A normal deletion logs
    // "deleted 1", one inside the lock "deleted 1 under lock", and the exact comparisons in the
    // tests fail on the second.
    log.push_back("deleted " + std::to_string(id) +
                  (cache.closing || cache.lock_free_elsewhere() ? "" : " under lock"));
  }
  int id;
  TestCache& cache;
  std::vector<std::string>& log;
};

// Defined down here because it reads `object->id`, which needs the complete type.
bool TestCache::expire(Tracked* object, time_t idle) {
  offered.emplace_back(object->id, idle);
  return on_expire(object);
}

class PointerCacheTest : public ::testing::Test {
protected:
  // The caller owns the result until `add` accepts it.
  Tracked* make(int id) { return new Tracked(id, cache, log); }

  // Declared before the cache and so destroyed after it; the cache's destructor deletes leftover
  // objects, and these still append here.
  std::vector<std::string> log;
  TestCache cache;
};

TEST(UseTimeoutTidyPolicy, KeepsEntriesIdleForLessThanTheTimeout) {
  // Timeout 0 keeps an entry at any idle time. With timeout 5 the limit itself counts as expired:
  // 4 is kept, 5 is not.
  struct Case {
    int timeout;
    time_t idle;
    bool keep;
  } cases[] = {{0, 100000, true}, {5, 4, true}, {5, 5, false}, {5, 6, false}};
  for (const Case& c : cases) {
    Policy policy(c.timeout);
    EXPECT_EQ(policy.check(1, c.idle), c.keep) << c.timeout << " " << c.idle;
  }
}

TEST_F(PointerCacheTest, TimeoutZeroNeverOffersAnything) {
  cache.add(1, make(1));
  cache.clock += 1000000;
  cache.tidy();
  EXPECT_TRUE(cache.offered.empty());
  EXPECT_NE(cache.lookup(1), nullptr);
}

TEST_F(PointerCacheTest, TidyOffersEntriesIdleForTheTimeoutAndDeletesOutsideTheLock) {
  cache.set_timeout(10);
  cache.add(1, make(1));
  cache.clock += 1;
  cache.add(2, make(2));
  cache.clock += 9;  // 1 idle 10 s, 2 idle 9 s
  cache.tidy();
  ASSERT_EQ(cache.offered.size(), 1u);
  EXPECT_EQ(cache.offered[0], std::make_pair(1, time_t{10}));
  EXPECT_EQ(cache.lookup(1), nullptr);
  EXPECT_NE(cache.lookup(2), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"deleted 1"}));
}

TEST_F(PointerCacheTest, ExpireThatRefusesKeepsTheEntry) {
  cache.set_timeout(10);
  cache.add(1, make(1));
  cache.on_expire = [](Tracked*) { return false; };
  cache.clock += 50;
  cache.tidy();
  EXPECT_EQ(cache.offered.size(), 1u);
  EXPECT_NE(cache.lookup(1), nullptr);
  EXPECT_TRUE(log.empty());
}

// The stream table takes expired streams out itself, under the write lock it
// already holds, and hands them on instead of letting the cache delete them.
TEST_F(PointerCacheTest, ExpireMayTakeTheObjectOutItself) {
  cache.set_timeout(10);
  cache.add(1, make(1));
  cache.add(2, make(2));
  Tracked* handed_over = nullptr;
  cache.on_expire = [&](Tracked* object) {
    // Runs inside `tidy` on the same thread, so both `lookup` and `release` must work while the
    // write lock is held.
    EXPECT_EQ(cache.lookup(object->id), object);
    // `release` drops the entry without deleting the object. Returning false afterwards keeps the
    // cache from deleting what the test now owns.
    if (object->id == 1) handed_over = cache.release(1);
    return false;
  };
  cache.clock += 10;
  cache.tidy();
  EXPECT_EQ(cache.offered.size(), 2u);
  ASSERT_NE(handed_over, nullptr);
  EXPECT_EQ(cache.lookup(1), nullptr);
  EXPECT_TRUE(log.empty());
  delete handed_over;
}

TEST_F(PointerCacheTest, TouchRestartsTheIdleTime) {
  cache.set_timeout(10);
  cache.add(1, make(1));
  cache.clock += 8;
  // Touched at 1008 and tidied at 1016, the entry is idle for 8 s; without the touch it would be
  // 16 s and past the timeout of 10.
  EXPECT_TRUE(cache.touch(1));
  EXPECT_FALSE(cache.touch(2));
  cache.clock += 8;
  cache.tidy();
  EXPECT_TRUE(cache.offered.empty());
}

TEST_F(PointerCacheTest, AddUnderAStoredIdDeletesTheOldObject) {
  cache.add(1, make(1));
  // Both objects log the same id, so the pointer comparison below is what proves that the newer
  // one survived.
  Tracked* second = make(1);
  EXPECT_TRUE(cache.add(1, second));
  EXPECT_EQ(cache.lookup(1), second);
  EXPECT_EQ(log, (std::vector<std::string>{"deleted 1"}));
}

TEST_F(PointerCacheTest, RemoveDeletesOutsideTheLockAndIgnoresUnknownIds) {
  cache.add(1, make(1));
  cache.remove(7);
  EXPECT_TRUE(log.empty());
  cache.remove(1);
  EXPECT_EQ(cache.lookup(1), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"deleted 1"}));
}

TEST(PointerCache, FullCacheWithoutEvictorStoresNothingAndLeavesTheObjectWithTheCaller) {
  // Lives outside the inner block because the cache's destructor still writes to it.
  std::vector<std::string> log;
  {
    TestCache cache(2);
    EXPECT_TRUE(cache.add(1, new Tracked(1, cache, log)));
    EXPECT_TRUE(cache.add(2, new Tracked(2, cache, log)));
    Tracked* third = new Tracked(3, cache, log);
    EXPECT_FALSE(cache.add(3, third));
    EXPECT_EQ(cache.lookup(3), nullptr);
    EXPECT_EQ(cache.size(), 2u);
    // Replacing a stored id needs no room.
    EXPECT_TRUE(cache.add(2, new Tracked(2, cache, log)));
    // The refused object was never taken over, so it is freed here, while the cache it refers to
    // exists. The four log entries are the replaced 2, this one, and the two still stored at the
    // end.
    delete third;
  }
  // The destructor deletes what is still stored.
  EXPECT_EQ(log.size(), 4u);
}

TEST(UseTimeoutPointerCache, StartsWithoutTimeoutAndLookupUnderTheWriteLockDoesNotBlock) {
  struct Counted {
    int& live;
    explicit Counted(int& live_) : live(live_) { ++live; }
    ~Counted() { --live; }
  };
  int live = 0;
  {
    struct Table : Torvex::Cache::UseTimeoutPointerCache<unsigned long, Counted> {
      Counted* find_while_writing(unsigned long id) {
        // Takes the write lock first, so `lookup` has to get through on a thread that already
        // holds it.
        Torvex::MT::RWLock::Writer guard(lock);
        return lookup(id);
      }
    } table;
    EXPECT_EQ(table.get_timeout(), 0);
    auto* c = new Counted(live);
    table.add(0xfeedULL, c);
    EXPECT_EQ(table.find_while_writing(0xfeedULL), c);
    table.set_timeout(30);
    EXPECT_EQ(table.get_timeout(), 30);
  }
  // `Table` has no destructor of its own, so the count returns to zero only if the base class
  // deletes the stored object.
  EXPECT_EQ(live, 0);
}

}  // namespace
