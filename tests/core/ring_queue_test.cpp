/*
 * Checks the ring that passes records from one producer thread to one consumer, and the aligned
 * buffer for direct reads. The consumer looks at the oldest entry with front and then releases it
 * with pop; push refuses when the ring is full. Single-threaded tests cover the limits, the wrap
 * and the removal of the newest entries, and a threaded one covers the hand-over.
 */
#include "core/ring_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/read_buffer.h"
#include "core/read_records.h"

namespace Halvern::Streamer {
namespace {

TEST(RingQueue, HoldsItsSizeAndNoMore) {
  RingQueue<RateEntry> ring(1500);
  // One slot more than the ring holds, so that a full ring and an empty one can be told apart.
  EXPECT_EQ(ring.capacity, 1501);
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(ring.push({static_cast<std::uint64_t>(i), 1, -1}));
  EXPECT_TRUE(ring.full());
  EXPECT_FALSE(ring.push({9999, 1, -1}));
  EXPECT_EQ(ring.size(), 1500);
  for (int i = 0; i < 1500; ++i) {
    ASSERT_NE(ring.front(), nullptr);
    EXPECT_EQ(ring.front()->position, static_cast<std::uint64_t>(i));
    ring.pop();
  }
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.front(), nullptr);
  ring.pop();  // popping an empty ring changes nothing
  EXPECT_EQ(ring.size(), 0);
}

TEST(RingQueue, WrapsAround) {
  RingQueue<AccessPoint> ring(3);
  std::uint64_t next_in = 0, next_out = 0;
  // The first round pushes three entries and each later one refills the single slot just freed, so
  // 12 entries pass through 4 slots and the indexes wrap several times.
  for (int round = 0; round < 10; ++round) {
    while (ring.push({next_in, next_in * 2})) ++next_in;
    ring.pop();
    ++next_out;
    ASSERT_EQ(ring.front()->position, next_out);
  }
  ring.clear();
  EXPECT_TRUE(ring.empty());
  EXPECT_TRUE(ring.push({1, 2}));
}

// Across the ring's wrap, the newest entries go while they are stale, and
// never past the oldest still to be taken.
TEST(RingQueue, DropsItsNewestEntriesWhileStale) {
  RingQueue<RateEntry> ring(4);
  for (std::uint64_t p : {0, 1, 2}) ring.push({p, 1, -1});
  ring.pop();
  ring.pop();
  for (std::uint64_t p : {3, 4, 5}) ring.push({p, 1, -1});  // the last two wrap
  // Goes backwards from the newest: 5 and 4 are dropped, 3 ends the walk, and 2 and 3 remain. The
  // 9 pushed next has to follow 3 directly.
  ring.drop_newest_while([](const RateEntry& e) { return e.position >= 4; });
  EXPECT_EQ(ring.size(), 2);
  ring.push({9, 1, -1});
  std::vector<std::uint64_t> left;
  for (; const RateEntry* e = ring.front(); ring.pop()) left.push_back(e->position);
  EXPECT_EQ(left, (std::vector<std::uint64_t>{2, 3, 9}));
  for (std::uint64_t p : {6, 7}) ring.push({p, 1, -1});
  // With a condition that is never false, only the oldest entry's place can end the walk; going
  // past it would leave a wrong size.
  ring.drop_newest_while([](const RateEntry&) { return true; });
  EXPECT_TRUE(ring.empty());
  EXPECT_TRUE(ring.push({8, 1, -1}));
}

// The consumer must never see an entry before the producer finished writing
// it, whatever the interleaving.
TEST(RingQueue, ProducerAndConsumerThreads) {
  constexpr std::uint64_t N = 200000;
  // A ring this small against 200000 entries keeps both threads running into its full and empty
  // ends.
  RingQueue<RateEntry> ring(8);
  std::thread producer([&] {
    for (std::uint64_t i = 0; i < N;) {
      // The number advances only on a successful push, so a full ring means a retry, not a lost
      // entry. Rate and npt derive from the position, so an entry read half-written does not
      // match: 5 must come with 15 and 5.0.
      if (ring.push({i, static_cast<std::uint32_t>(i * 3), static_cast<double>(i)})) ++i;
    }
  });
  std::uint64_t expected = 0;
  // Mismatches are noted, not asserted, because leaving the loop early would destroy a thread not
  // yet joined, which terminates the program. The producer also needs the ring drained to finish.
  bool ordered = true;
  while (expected < N) {
    const RateEntry* e = ring.front();
    if (!e) continue;
    if (e->position != expected || e->rate != static_cast<std::uint32_t>(expected * 3) ||
        e->npt != static_cast<double>(expected))
      ordered = false;
    // Comes after the checks, since the popped slot may be overwritten by the producer at once.
    ring.pop();
    ++expected;
  }
  producer.join();
  EXPECT_TRUE(ordered);
}

TEST(ReadBuffer, AreaIsAlignedForDirectReads) {
  for (std::uint64_t size : {1ull, 511ull, 512ull, 1000ull, 4194304ull}) {
    SCOPED_TRACE(size);
    ReadBuffer buffer(size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data) % 512, 0u);
    EXPECT_EQ(buffer.capacity % 512, 0u);
    EXPECT_GE(buffer.capacity, size);
    // Rounds up to the next multiple of 512 and no further: 1 and 511 give 512, 1000 gives 1024,
    // and 512 stays as it is.
    EXPECT_LT(buffer.capacity, size + 512);
    std::memset(buffer.data, 0x47, buffer.capacity);  // the whole area is its own
    EXPECT_FALSE(buffer.full);
    EXPECT_EQ(buffer.fill, 0u);
  }
}

}  // namespace
}  // namespace Halvern::Streamer
