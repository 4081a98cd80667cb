#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/channel/error.h"

namespace Torvex::Channel {

// A byte sink with a running offset and typed big-endian ("nbo") and
// little-endian ("le") integer writes. Failures throw Error.
// Thread contract: no lock; one thread at a time.
class Writer {
public:
  virtual ~Writer() = default;

  // Writes all count bytes or throws; advances offset by count.
  virtual void basic_write(const void* buf, size_t count) = 0;
  // Writes n zero bytes.
  virtual void skip(size_t n);
  virtual bool rewindable() const { return false; }
  virtual void rewind(size_t n);

  void write_byte(unsigned value);
  void write(const std::string& s);
  void write(const char* s);  // without the terminating NUL
  void write_nbo_16(uint32_t value);
  void write_nbo_24(uint32_t value);
  void write_nbo_32(uint32_t value);
  void write_nbo_64(uint64_t value);
  void write_nbo_double(double value);
  void write_le_16(uint32_t value);
  void write_le_24(uint32_t value);
  void write_le_32(uint32_t value);
  void write_le_64(uint64_t value);
  void write_le_double(double value);

  // Skips to the next multiple of n bytes from the start.
  void align(size_t n);

  uint64_t offset = 0;
};

}  // namespace Torvex::Channel
