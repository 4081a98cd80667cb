/*
 * Exercises a pool of equally sized memory blocks, first through take and give directly, then
 * through ReadBuffer, which takes its block when built and gives it back when destroyed. Blocks
 * given back stay idle up to the cap and come out again on later takes.
 */
#include "core/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "core/read_buffer.h"

namespace Halvern::Streamer {
namespace {

constexpr std::uint64_t SIZE = 64 * 1024;

TEST(BufferPool, KeepsUpToItsCapAndHandsTheSameMemoryOutAgain) {
  struct Case {
    std::size_t cap;
    std::size_t given;
    // The smaller of cap and given: with a cap of 2, three blocks given back leave two idle, and a
    // cap of 0 keeps none.
    std::size_t kept;
  } cases[] = {{2, 3, 2}, {2, 1, 1}, {0, 2, 0}};
  for (const Case& c : cases) {
    BufferPool pool(SIZE, c.cap);
    std::vector<std::uint8_t*> blocks;
    for (std::size_t i = 0; i < c.given; ++i) {
      blocks.push_back(pool.take());
      ASSERT_NE(blocks.back(), nullptr);
      std::memset(blocks.back(), static_cast<int>(i + 1), SIZE);  // every page is writable
    }
    for (std::uint8_t* block : blocks) pool.give(block);
    EXPECT_EQ(pool.get_idle(), c.kept) << c.cap << "/" << c.given;
    // Reuse: what comes out again is among the blocks given back.
    std::set<std::uint8_t*> earlier(blocks.begin(), blocks.end());
    std::vector<std::uint8_t*> again;
    for (std::size_t i = 0; i < c.kept; ++i) {
      again.push_back(pool.take());
      EXPECT_TRUE(earlier.count(again.back())) << c.cap << "/" << c.given;
    }
    EXPECT_EQ(pool.get_idle(), 0u);
    for (std::uint8_t* block : again) pool.give(block);
  }
}

TEST(BufferPool, ReadBuffersGiveTheirBlockBackEvenAfterTheGroupDropsThePool) {
  // The capacity is rounded up: 65436 bytes asked for become the 65536 that the buffer reports
  // below.
  auto pool = std::make_shared<BufferPool>(ReadBuffer::capacity_for(SIZE - 100), 4);
  std::uint8_t* first = nullptr;
  {
    ReadBuffer buffer(pool);
    first = buffer.data;
    EXPECT_EQ(buffer.capacity, SIZE);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data) % ReadBuffer::ALIGNMENT, 0u);
  }
  EXPECT_EQ(pool->get_idle(), 1u);
  auto late = std::make_unique<ReadBuffer>(pool);
  EXPECT_EQ(late->data, first);
  std::weak_ptr<BufferPool> watch = pool;
  // From here the pool lives only through the reference that `late` holds.
  pool.reset();
  EXPECT_FALSE(watch.expired());  // the buffer keeps it
  late.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace Halvern::Streamer
