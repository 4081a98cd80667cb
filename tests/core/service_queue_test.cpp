#include "core/service_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using Halvern::Streamer::ServiceQueue;

// Round after round through a small queue: ids come out in the order they
// went in, and a full queue refuses without losing what it holds.
TEST(ServiceQueue, KeepsTheOrderAndRefusesWhenFullRoundAfterRound) {
  ServiceQueue queue(4);
  std::uint64_t next_in = 1, next_out = 1, id = 0;
  EXPECT_FALSE(queue.pop(id));
  for (int round = 0; round < 50; ++round) {
    while (queue.push(next_in)) ++next_in;
    EXPECT_EQ(next_in - next_out, 4u) << round;
    // Half of it out, then full again with the ids after.
    for (int k = 0; k < 2 + round % 3; ++k) {
      ASSERT_TRUE(queue.pop(id));
      EXPECT_EQ(id, next_out++);
    }
  }
  while (queue.pop(id)) EXPECT_EQ(id, next_out++);
  EXPECT_EQ(next_out, next_in);
}

// Stream threads push at once while the main thread takes: every id comes
// out once, and each pusher's in the order it pushed them.
TEST(ServiceQueue, ManyPushersAtOnceLoseNothing) {
  constexpr int PUSHERS = 4;
  constexpr std::uint64_t EACH = 20000;
  ServiceQueue queue(256);
  std::vector<std::thread> pushers;
  for (int p = 0; p < PUSHERS; ++p)
    pushers.emplace_back([&queue, p] {
      for (std::uint64_t k = 0; k < EACH; ++k)
        while (!queue.push(static_cast<std::uint64_t>(p) << 32 | k)) std::this_thread::yield();
    });
  std::vector<std::uint64_t> next(PUSHERS, 0);
  std::uint64_t taken = 0;
  while (taken < PUSHERS * EACH) {
    std::uint64_t id = 0;
    if (!queue.pop(id)) {
      std::this_thread::yield();
      continue;
    }
    const auto p = static_cast<std::size_t>(id >> 32);
    ASSERT_LT(p, next.size());
    ASSERT_EQ(id & 0xffffffff, next[p]) << "pusher " << p;
    ++next[p];
    ++taken;
  }
  for (std::thread& t : pushers) t.join();
  std::uint64_t id = 0;
  EXPECT_FALSE(queue.pop(id));
}

}  // namespace
