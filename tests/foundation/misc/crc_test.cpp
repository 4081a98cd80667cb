/*
 * Checks CRC results against the published check values of the text 123456789 for several
 * combinations of polynomial, bit reflection and final complement, and checks that a section with
 * its CRC appended yields zero.
 */
#include "foundation/misc/crc.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Torvex::Misc::CRC;

TEST(CRC, PublishedCheckValues) {
  const struct {
    uint32_t algorithm;
    bool reflected;
    bool complement;
    uint32_t check;
    const char* name;
  } cases[] = {
      {CRC::CRC32, false, false, 0x0376E6E7, "CRC-32/MPEG-2"},
      {CRC::CRC32, false, true, 0xFC891918, "CRC-32/BZIP2"},
      {CRC::CRC32, true, true, 0xCBF43926, "CRC-32"},
      {CRC::CRC32C, true, true, 0xE3069283, "CRC-32C"},
      {7, true, true, 0xCBF43926, "unknown algorithm is CRC-32"},
  };
  for (const auto& c : cases) {
    CRC crc(c.algorithm, c.reflected, c.complement);
    EXPECT_EQ(crc.calculate("123456789"), c.check) << c.name;
    // The register starts as all ones, so empty input gives 0xFFFFFFFF, or 0 after the final
    // complement.
    EXPECT_EQ(crc.calculate(std::string()), c.complement ? 0u : 0xFFFFFFFFu) << c.name;
  }
}

TEST(CRC, SectionWithItsOwnCrcChecksToZero) {
  // A program association table section: one program 1 on PID 0x100.
  std::vector<unsigned char> section = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00};
  CRC crc;
  uint32_t value = crc.calculate(section.data(), section.size());
  // Most significant byte first, the order in which an unreflected CRC takes its bits; only then
  // does the remainder cancel to zero.
  for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<unsigned char>(value >> shift));
  EXPECT_EQ(crc.calculate(section.data(), section.size()), 0u);
  section[5] ^= 1;
  EXPECT_NE(crc.calculate(section.data(), section.size()), 0u);
}

}  // namespace
