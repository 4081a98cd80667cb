#pragma once

#include <cstdint>

#include "foundation/channel/writer.h"

namespace Torvex::Channel {

// Writes a byte channel bit by bit, most significant bit first. Each byte
// goes to the writer as soon as it is complete; `flush` pads a partial byte
// with zero bits and writes it. The writer's errors pass through.
// Thread contract: no lock; one thread at a time, with its writer.
class BitWriter {
public:
  explicit BitWriter(Writer& writer_) : writer(writer_) {}

  void write_bit(uint32_t bit);
  // The n low bits of value, n from 0 to 32; Error OUT_OF_BOUNDS beyond.
  void write_bits(int n, uint32_t value);
  void flush();

private:
  Writer& writer;
  int bit_count = 0;
  uint32_t accumulator = 0;
};

}  // namespace Torvex::Channel
