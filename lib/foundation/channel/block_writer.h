#pragma once

#include "foundation/channel/writer.h"

namespace Torvex::Channel {

// Writes into a memory block that stays the caller's.
// Thread contract: no lock; one thread at a time.
class BlockWriter : public Writer {
public:
  BlockWriter(void* data, uint64_t length);

  void basic_write(const void* buf, size_t count) override;
  void skip(size_t n) override;
  bool rewindable() const override { return true; }
  void rewind(size_t n) override;

  uint64_t remaining() const { return length - offset; }

private:
  uint8_t* pointer;
  uint64_t length;
};

}  // namespace Torvex::Channel
