/*
 * Hands out the bits of one held byte from the top down; every longer read goes through read_bit,
 * so codes may start anywhere and cross byte boundaries.
 */
#include "foundation/channel/bit_reader.h"

namespace Torvex::Channel {

uint32_t BitReader::read_bit() {
  if (bits_left == 0) {
    current = reader.read_byte();
    bits_left = 8;
  }
  --bits_left;
  return (current >> bits_left) & 1u;
}

uint32_t BitReader::read_bits(int n) {
  if (n < 0 || n > 32) throw Error(Error::Code::OUT_OF_BOUNDS, "Bit count out of range");
  uint32_t value = 0;
  for (int i = 0; i < n; ++i) value = value << 1 | read_bit();
  return value;
}

uint32_t BitReader::read_exp_golomb() {
  int zeros = 0;
  // The loop also consumes the 1 that ends the zeros: 00101 counts two, then reads 01, giving 3 +
  // 1 = 4.
  while (read_bit() == 0) {
    if (++zeros > 31) throw Error(Error::Code::OUT_OF_BOUNDS, "Exp-Golomb code too long");
  }
  // 2^z - 1 + x without overflow for z = 31: the result stays below 2^32 - 1.
  return ((uint32_t{1} << zeros) - 1u) + read_bits(zeros);
}

int32_t BitReader::signed_exp_golomb(uint32_t k) {
  const auto half = static_cast<int32_t>((k >> 1) + (k & 1u));
  return (k & 1u) ? half : -half;
}

}  // namespace Torvex::Channel
