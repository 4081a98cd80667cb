#pragma once

#include "foundation/channel/reader.h"

namespace Torvex::Channel {

// Reads from a memory block that stays the caller's.
// Thread contract: no lock; one thread at a time.
class BlockReader : public Reader {
public:
  BlockReader(const void* data, uint64_t length);

  size_t basic_read(void* buf, size_t count) override;
  void skip(size_t n) override;
  bool rewindable() const override { return true; }
  void rewind(size_t n) override;

  uint64_t remaining() const { return length - offset; }

private:
  const uint8_t* pointer;
  uint64_t length;
};

}  // namespace Torvex::Channel
