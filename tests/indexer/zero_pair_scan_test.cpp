#include "indexer/zero_pair_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Halvern::IndexGen {
namespace {

// What the scan must find, one byte at a time.
std::size_t zero_pair_at(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  for (std::size_t i = from; i < bytes.size(); ++i)
    if (bytes[i] == 0 && (i + 1 == bytes.size() || bytes[i + 1] == 0)) return i;
  return bytes.size();
}

// Payloads that put pairs, lone zero bytes and a last zero byte on each side
// of the 16- and 32-byte windows and of the window that ends the bytes.
std::vector<std::vector<std::uint8_t>> placed_cases() {
  std::vector<std::vector<std::uint8_t>> cases;
  const std::size_t sizes[] = {0, 1, 2, 15, 16, 17, 18, 31, 32, 33, 34, 47, 48, 49, 64, 65, 66, 100, 184};
  for (const std::size_t size : sizes) {
    cases.emplace_back(size, 0xFF);
    for (std::size_t at = 0; at < size; ++at) {
      std::vector<std::uint8_t> pair(size, 0xFF), lone(size, 0xFF);
      pair[at] = 0;
      if (at + 1 < size) pair[at + 1] = 0;
      lone[at] = 0;
      cases.push_back(pair);
      cases.push_back(lone);
    }
  }
  return cases;
}

// Payloads of any length with zero bytes often enough for pairs, and lone
// ones, to fall anywhere.
std::vector<std::vector<std::uint8_t>> random_cases() {
  std::uint32_t seed = 1;
  const auto next_random = [&seed] {
    seed = seed * 1103515245 + 12345;
    return seed >> 16;
  };
  std::vector<std::vector<std::uint8_t>> cases;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::uint8_t> bytes(next_random() % 200);
    for (std::uint8_t& b : bytes) b = next_random() % 5 == 0 ? 0 : static_cast<std::uint8_t>(1 + next_random() % 255);
    cases.push_back(bytes);
  }
  return cases;
}

class ZeroPairScanOf : public testing::TestWithParam<std::string> {
protected:
  const ZeroPairScan* scan() const {
    for (const ZeroPairScan& s : zero_pair_scans())
      if (s.name == GetParam()) return &s;
    return nullptr;
  }
};

// Each way of scanning, the plain ones that other processors use as well as
// the one this processor runs, finds what a byte-by-byte search finds, from
// any start; each payload lies in a heap block of its own size, so that a
// read past its end is caught by the address sanitizer.
TEST_P(ZeroPairScanOf, FindsWhatAByteByByteSearchFinds) {
  const ZeroPairScan* s = scan();
  if (!s) GTEST_SKIP() << GetParam() << " is not built for this architecture";
  if (!s->usable) GTEST_SKIP() << "this processor has no " << GetParam();
  for (const auto& cases : {placed_cases(), random_cases()}) {
    for (const std::vector<std::uint8_t>& bytes : cases) {
      for (std::size_t from = 0; from <= bytes.size(); ++from) {
        ASSERT_EQ(s->scan(bytes.data(), bytes.size(), from), zero_pair_at(bytes, from))
            << bytes.size() << " bytes from " << from;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ZeroPairScan, ZeroPairScanOf, testing::Values("bytes", "SSE2", "AVX2"),
                         [](const auto& test) { return test.param; });

// The scan the indexer uses is the widest this processor has.
TEST(ZeroPairScan, TheWidestUsableScanIsChosen) {
  std::string expected = "bytes";
#ifdef __x86_64__
  __builtin_cpu_init();
  expected = __builtin_cpu_supports("avx2") ? "AVX2" : "SSE2";
#endif
  EXPECT_EQ(chosen_zero_pair_scan().name, expected);
  std::vector<std::uint8_t> bytes(100, 7);
  bytes[70] = bytes[71] = 0;
  EXPECT_EQ(next_zero_pair(bytes.data(), bytes.size(), 3), 70u);
  EXPECT_EQ(chosen_zero_pair_scan().scan(bytes.data(), bytes.size(), 72), 100u);
}

}  // namespace
}  // namespace Halvern::IndexGen
