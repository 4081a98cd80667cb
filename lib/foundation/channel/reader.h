#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/channel/error.h"

namespace Torvex::Channel {

// A byte source with a running offset and typed big-endian ("nbo") and
// little-endian ("le") integer reads. Failures throw Error; a typed read that
// throws leaves what it had consumed counted in offset.
// Thread contract: no lock; one thread at a time.
class Reader {
public:
  virtual ~Reader() = default;

  // Reads up to count bytes (discards them when buf is null), advances
  // offset and returns the number read; 0 only at the end of the data.
  virtual size_t basic_read(void* buf, size_t count) = 0;
  virtual void skip(size_t n);
  virtual bool rewindable() const { return false; }
  virtual void rewind(size_t n);

  // All count bytes or Error 0 "EOF"; a null buf discards them.
  void read(void* buf, size_t count);
  // False when the data ends before the first byte; an end part-way throws.
  bool try_read(void* buf, size_t count);
  // Appends count bytes to s; an early end throws with what arrived appended.
  void read(std::string& s, size_t count);

  uint8_t read_byte();
  uint16_t read_nbo_16();
  uint32_t read_nbo_24();
  uint32_t read_nbo_32();
  uint64_t read_nbo_64();
  double read_nbo_double();
  uint16_t read_le_16();
  uint32_t read_le_24();
  uint32_t read_le_32();
  uint64_t read_le_64();
  double read_le_double();
  // On false the target is left unchanged.
  bool try_read_nbo_32(uint32_t& value);
  bool try_read_le_32(uint32_t& value);

  // Skips to the next multiple of n bytes from the start.
  void align(size_t n);

  uint64_t offset = 0;
};

}  // namespace Torvex::Channel
