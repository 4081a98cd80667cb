/*
 * Tests the pseudo-random generator for its reseeding, exact sequence, ranges and use by several
 * threads, and the secure source for filling its buffers. A subclass that seeds with fixed words
 * makes the sequence repeatable and counts the seedings.
 */
#include "foundation/misc/random.h"
#include "foundation/misc/secure_random.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

using Torvex::Misc::Random;

// Seeds with known words and counts the reseeds.
class CountingRandom : public Random {
public:
  int seeds = 0;

protected:
  void seed(uint32_t& z_word, uint32_t& w_word) override {
    ++seeds;
    z_word = 1;
    w_word = 2;
  }
};

TEST(Random, ReseedsOnFirstCallAndEvery67th) {
  CountingRandom r;
  unsigned char b;
  r.generate_binary(&b, 1);
  EXPECT_EQ(r.seeds, 1);
  // The length cycles through 1, -1 and 0. Calls 1 to 67 share one seeding, and the next call
  // seeds again.
  for (int call = 2; call <= 67; ++call) r.generate_binary(&b, call % 3 - 1);  // empty calls count too
  EXPECT_EQ(r.seeds, 1);
  r.generate_binary(&b, 1);
  EXPECT_EQ(r.seeds, 2);
}

TEST(Random, MultiplyWithCarrySequence) {
  CountingRandom r;
  unsigned char got[3];
  r.generate_binary(got, 3);
  uint32_t z = 1, w = 2;
  // Repeats the generator's steps: the low half of each word is multiplied and the high half added
  // as carry, then the four bytes of the combined word are folded into one. At first w is 73938
  // and z is 18000, their xor is 0x16682, and the byte is 0x82 ^ 0x66 ^ 0x01 = 0xE5.
  for (unsigned char byte : got) {
    w = 36969 * (w & 0xFFFF) + (w >> 16);
    z = 18000 * (z & 0xFFFF) + (z >> 16);
    uint32_t x = w ^ z;
    EXPECT_EQ(byte, static_cast<unsigned char>(x ^ x >> 8 ^ x >> 16 ^ x >> 24));
  }
  // The first byte drawn is the least significant of a word.
  CountingRandom a, b;
  unsigned char bytes[4];
  a.generate_binary(bytes, 4);
  EXPECT_EQ(b.generate_32(), uint32_t(bytes[0]) | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24);
}

TEST(Random, HexAndRanges) {
  Random r;
  std::string hex = r.generate_hex(4);
  EXPECT_EQ(hex.size(), 8u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.generate_hex(0), "");
  EXPECT_EQ(r.generate_hex(-2), "");
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(r.generate_up_to(1), 0u);
    // A limit of 0 is accepted and gives 0, as a limit of 1 does.
    EXPECT_EQ(r.generate_up_to(0), 0u);
    EXPECT_LT(r.generate_up_to(6), 6u);
  }
}

TEST(Random, SharedGeneratorServesManyThreads) {
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> drawn(4);
  // drawn already has its final size, so each reference stays valid and the threads share nothing
  // but the generator.
  for (auto& out : drawn)
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(Random::shared().generate_64());
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& out : drawn) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 2000u);  // a torn state would repeat values
}

TEST(SecureRandom, FillsLargeBuffersAndDiffers) {
  std::vector<unsigned char> a(5000, 0), b(5000, 0);
  Torvex::Misc::secure_random(a.data(), a.size());
  Torvex::Misc::secure_random(b.data(), b.size());
  EXPECT_NE(a, b);
  EXPECT_NE(Torvex::Misc::secure_random_64(), Torvex::Misc::secure_random_64());
  Torvex::Misc::secure_random(nullptr, 0);
}

}  // namespace
