#pragma once

#include <cstdint>

#include "foundation/channel/reader.h"

namespace Torvex::Channel {

// Reads a byte channel bit by bit, most significant bit first, with the
// Exp-Golomb codes of H.264 headers. Bytes are taken from the reader one at
// a time as they are needed; the reader's errors (END_OF_DATA "EOF" at the
// end of the data) pass through.
// Thread contract: no lock; one thread at a time, with its reader.
class BitReader {
public:
  explicit BitReader(Reader& reader_) : reader(reader_) {}

  uint32_t read_bit();
  // n from 0 to 32; 0 gives 0. Error OUT_OF_BOUNDS for more than 32.
  uint32_t read_bits(int n);
  // ue(v). A code of more than 31 leading zero bits has no 32-bit value
  // and throws Error OUT_OF_BOUNDS "Exp-Golomb code too long".
  uint32_t read_exp_golomb();
  // Maps an ue(v) code number to se(v): 0, 1, -1, 2, -2 ...
  static int32_t signed_exp_golomb(uint32_t k);

private:
  Reader& reader;
  int bits_left = 0;
  uint32_t current = 0;
};

}  // namespace Torvex::Channel
