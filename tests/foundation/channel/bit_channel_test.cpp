/*
 * Checks bit-wise reading and writing on top of byte blocks, with the most significant bit of each
 * byte first. The reader and writer wrap a block channel, and the channel's `offset` reveals when
 * whole bytes are fetched or stored. Bits that do not fill a byte wait in the writer until
 * `flush`, which has to come before the block is read back.
 */
#include "foundation/channel/bit_reader.h"
#include "foundation/channel/bit_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"
#include "support/thrown_error.h"

namespace Torvex::Channel {
namespace {
using TestSupport::thrown_error;

// Bytes from a string of '0' and '1' characters, the last byte padded with
// zero bits.
std::vector<uint8_t> bits_of(const std::string& text) {
  // Rounds up, so 9 characters need 2 bytes.
  std::vector<uint8_t> bytes((text.size() + 7) / 8, 0);
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '1') bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] | 0x80 >> (i % 8));
  return bytes;
}

TEST(BitReader, ExpGolombCodes) {
  // A code is n zero bits, a one, then n more bits, with the value 2^n - 1 plus those last bits.
  // "00100" gives 3 + 0 = 3, and "0001111" gives 7 + 7 = 14.
  struct Case {
    const char* bits;
    uint32_t value;
  } cases[] = {
      {"1", 0},
      {"010", 1},
      {"011", 2},
      {"00100", 3},
      {"0001000", 7},
      {"0001111", 14},
      {"000000001000000000", 255},
      // 31 zero bits: the longest code that has a 32-bit value.
      {"0000000000000000000000000000000"
       "1"
       "1111111111111111111111111111111",
       0xFFFFFFFEu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const auto bytes = bits_of(c.bits);
    BlockReader in(bytes.data(), bytes.size());
    BitReader bits(in);
    EXPECT_EQ(bits.read_exp_golomb(), c.value);
  }
}

TEST(BitReader, SignedMapping) {
  // Odd codes map to (code + 1) / 2 and even ones to -(code / 2), so 3 becomes 2 and 4 becomes -2.
  const std::pair<uint32_t, int32_t> cases[] = {{0, 0}, {1, 1}, {2, -1}, {3, 2}, {4, -2}, {0xFFFFFFFEu, -2147483647}};
  for (const auto& [code, value] : cases) EXPECT_EQ(BitReader::signed_exp_golomb(code), value) << code;
}

TEST(BitReader, FieldsAcrossBytesAndTheEnd) {
  const auto bytes = bits_of(
      "101"
      "0000011111"
      "000");  // two bytes
  BlockReader in(bytes.data(), bytes.size());
  BitReader bits(in);
  EXPECT_EQ(bits.read_bits(0), 0u);
  EXPECT_EQ(in.offset, 0u);  // nothing read for no bits
  EXPECT_EQ(bits.read_bit(), 1u);
  EXPECT_EQ(bits.read_bits(2), 1u);
  // Starts at the fourth bit of the first byte and takes five bits from each byte.
  EXPECT_EQ(bits.read_bits(10), 0x1Fu);
  EXPECT_EQ(bits.read_bits(3), 0u);
  // 1 + 2 + 10 + 3 bits use up both bytes, so one more bit needs a third.
  EXPECT_EQ(thrown_error([&] { bits.read_bit(); }).error, Error::Code::END_OF_DATA);
}

TEST(BitReader, RefusesWhatNo32BitsHold) {
  // Forty leading zeros are more than the 31 a 32-bit value allows.
  const auto zeros = bits_of(std::string(40, '0') + "1");
  BlockReader in(zeros.data(), zeros.size());
  BitReader bits(in);
  EXPECT_EQ(thrown_error([&] { bits.read_exp_golomb(); }).error, Error::Code::OUT_OF_BOUNDS);
  EXPECT_EQ(thrown_error([&] { bits.read_bits(33); }).error, Error::Code::OUT_OF_BOUNDS);
}

TEST(BitWriter, WritesWholeBytesAtOnceAndPadsOnFlush) {
  uint8_t bytes[4] = {};
  BlockWriter out(bytes, sizeof bytes);
  BitWriter bits(out);
  // Nothing is pending, so no padding byte may appear.
  bits.flush();
  EXPECT_EQ(out.offset, 0u);
  // 101 followed by 11111 makes 10111111, which is 0xBF; the full byte goes out without a flush.
  bits.write_bits(3, 0x5);
  bits.write_bits(5, 0x1F);
  EXPECT_EQ(out.offset, 1u);
  EXPECT_EQ(bytes[0], 0xBF);
  bits.write_bit(1);
  // With a width of zero the value is ignored, so only the single 1 is pending and the flush pads
  // it to 0x80.
  bits.write_bits(0, 0xFF);
  bits.flush();
  EXPECT_EQ(out.offset, 2u);
  EXPECT_EQ(bytes[1], 0x80);
  EXPECT_EQ(thrown_error([&] { bits.write_bits(33, 0); }).error, Error::Code::OUT_OF_BOUNDS);
}

TEST(BitWriter, RoundTripThroughTheReader) {
  const std::pair<int, uint32_t> fields[] = {{1, 1}, {7, 0x55}, {32, 0xDEADBEEF}, {13, 0x1ABC}, {16, 0}, {3, 6}};
  uint8_t bytes[16] = {};
  BlockWriter out(bytes, sizeof bytes);
  BitWriter writer(out);
  for (const auto& [n, value] : fields) writer.write_bits(n, value);
  writer.flush();
  // Limited to the bytes really written, so output that is too short shows up as an end-of-data
  // error.
  BlockReader in(bytes, out.offset);
  BitReader reader(in);
  for (const auto& [n, value] : fields) EXPECT_EQ(reader.read_bits(n), value) << n;
}

}  // namespace
}  // namespace Torvex::Channel
