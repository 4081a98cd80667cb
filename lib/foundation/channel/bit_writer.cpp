/*
 * Shifts bits into an accumulator and sends it on at the eighth, so up to seven wait there until
 * flush.
 */
#include "foundation/channel/bit_writer.h"

namespace Torvex::Channel {

void BitWriter::write_bit(uint32_t bit) {
  accumulator = accumulator << 1 | (bit & 1u);
  if (++bit_count == 8) {
    bit_count = 0;
    writer.write_byte(accumulator & 0xFFu);
    accumulator = 0;
  }
}

void BitWriter::write_bits(int n, uint32_t value) {
  if (n < 0 || n > 32) throw Error(Error::Code::OUT_OF_BOUNDS, "Bit count out of range");
  for (int i = n - 1; i >= 0; --i) write_bit(value >> i);
}

// On a byte boundary this writes nothing, so repeating it adds nothing.
void BitWriter::flush() {
  while (bit_count != 0) write_bit(0);
}

}  // namespace Torvex::Channel
